/*
 * Default answers for a topology that follows no redirects and never relearns, plus the throttle
 * that spaces out relearning with one atomic timestamp.
 */
#include "topology.hpp"

namespace vesk {

std::shared_ptr<ConnectionPool> Topology::pool_at(const NodeAddress& address) {
    throw Error(ErrorKind::response, false, "ASK redirect to " + to_string(address) + " outside a cluster");
}

void Topology::moved(const Redirect&) {}

std::shared_ptr<ConnectionPool> Topology::known_pool_for(std::optional<int>) const noexcept { return nullptr; }

const std::string& Topology::discovered_from() const noexcept {
    // Static, so the returned reference stays valid.
    static const std::string none;
    return none;
}

bool Topology::call_refused(const ConnectionPool&) noexcept { return false; }

bool RelearnThrottle::due() noexcept {
    const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    std::int64_t last = last_.load(std::memory_order_relaxed);
    const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(Topology::relearn_interval);
    // Zero means no yes yet, so the first call passes; later, 40 ms after a yes is refused and 100
    // ms passes.
    if (last != 0 && now - last < interval.count()) return false;
    // When threads race from the same last value, one exchange succeeds and the others get false.
    return last_.compare_exchange_strong(last, now, std::memory_order_relaxed);
}

bool Topology::attempt_failed(const ConnectionPool&, const Error&) noexcept { return false; }

}  // namespace vesk
