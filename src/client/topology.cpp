#include "topology.hpp"

namespace vesk {

std::shared_ptr<ConnectionPool> Topology::pool_at(const NodeAddress& address) {
    throw Error(ErrorKind::response, false, "ASK redirect to " + to_string(address) + " outside a cluster");
}

void Topology::moved(const Redirect&) {}

const std::string& Topology::discovered_from() const noexcept {
    static const std::string none;
    return none;
}

bool Topology::attempt_failed(const ConnectionPool&, const Error&) noexcept { return false; }

}  // namespace vesk
