/*
 * Keeps one connection pool per server address in a list searched from the front, and gives
 * topologies one-off helpers for reaching a server. Lookups, insertions and the snapshots of
 * addresses and pools all hold the same mutex, and pools leave as shared pointers, so a caller can
 * go on using one after the lock is released. Entries are only appended, so snapshots list nodes
 * in the order they were first asked for. The free functions touch none of this state.
 */
#include "node_pools.hpp"

#include "deadline.hpp"
#include "exchange.hpp"

namespace vesk {

// Search and insertion happen under one lock hold, so two threads asking for the same new address
// get the same pool.
std::shared_ptr<ConnectionPool> NodePools::pool_at(const NodeAddress& address) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [known, pool] : pools_) {
        if (known == address) return pool;
    }
    auto pool = std::make_shared<ConnectionPool>(settings_for(address), pool_size_, ConnectionPool::Deferred{});
    pools_.emplace_back(address, pool);
    return pool;
}

std::vector<NodeAddress> NodePools::addresses() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<NodeAddress> result;
    result.reserve(pools_.size());
    for (const auto& entry : pools_) result.push_back(entry.first);
    return result;
}

std::vector<std::shared_ptr<ConnectionPool>> NodePools::pools() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::shared_ptr<ConnectionPool>> result;
    result.reserve(pools_.size());
    for (const auto& entry : pools_) result.push_back(entry.second);
    return result;
}

std::shared_ptr<ConnectionPool> NodePools::find(const NodeAddress& address) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [known, pool] : pools_) {
        if (known == address) return pool;
    }
    return nullptr;
}

std::uint64_t NodePools::reopens() const noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    std::uint64_t total = 0;
    for (const auto& entry : pools_) total += entry.second->reopens();
    return total;
}

ConnectionSettings settings_at(ConnectionSettings settings, const NodeAddress& address) {
    settings.host = address.host;
    settings.port = address.port;
    // Leaves the host and port just set as the only address in the settings.
    settings.unix_socket_path.clear();
    return settings;
}

Error connection_failure(const std::string& cause) {
    static const std::string prefix = "Redis Connection Failed: ";
    // `rfind` from position 0 is a starts-with test: a cause of "refused" gains the prefix, one
    // already carrying it passes unchanged.
    if (cause.rfind(prefix, 0) == 0) return Error(ErrorKind::connection, true, cause);
    return Error(ErrorKind::connection, true, prefix + cause);
}

ReplyPtr query_node(const ConnectionSettings& settings, std::initializer_list<std::string_view> words) {
    const ConnectionPtr connection = open_connection(settings);
    std::vector<const char*> argv;
    std::vector<std::size_t> lengths;
    // Lengths go along with the pointers because a string_view need not end in a null byte; the
    // pointers stay valid since the exchange ends before this call returns.
    for (std::string_view word : words) {
        argv.push_back(word.data());
        lengths.push_back(word.size());
    }
    Received received = exchange(*connection, static_cast<int>(argv.size()), argv.data(), lengths.data(),
                                 Deadline::after_ms(settings.reply_timeout_ms));
    if (!received.reply) {
        throw Error(received.timed_out ? ErrorKind::timeout : ErrorKind::connection, true,
                    "No reply from " + settings.host + ":" + std::to_string(settings.port));
    }
    return std::move(received.reply);
}

}  // namespace vesk
