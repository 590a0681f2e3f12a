#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cluster_slots.hpp"
#include "connection_pool.hpp"
#include "errors.hpp"
#include "reply.hpp"

namespace vesk {

// `settings` for the server at `address` (TCP, whatever socket path they name).
ConnectionSettings settings_at(ConnectionSettings settings, const NodeAddress& address);

// The pools of a topology of several servers, one per address, made on first
// use and kept for the client's life (a node that left may come back). A new
// pool opens its connections on their first lease, so making one never
// blocks. Thread-safe.
class NodePools {
public:
    NodePools(ConnectionSettings base, std::size_t pool_size) : base_(std::move(base)), pool_size_(pool_size) {}

    std::shared_ptr<ConnectionPool> pool_at(const NodeAddress& address);
    std::vector<NodeAddress> addresses() const;
    std::vector<std::shared_ptr<ConnectionPool>> pools() const;
    // The node's pool when one was made; never makes one.
    std::shared_ptr<ConnectionPool> find(const NodeAddress& address) const;
    std::uint64_t reopens() const noexcept;

    // The settings every connection is opened with; host and port are each
    // node's own.
    const ConnectionSettings& base() const noexcept { return base_; }
    ConnectionSettings settings_for(const NodeAddress& address) const { return settings_at(base_, address); }

private:
    ConnectionSettings base_;
    std::size_t pool_size_;
    mutable std::mutex mutex_;  // guards pools_
    std::vector<std::pair<NodeAddress, std::shared_ptr<ConnectionPool>>> pools_;
};

// "Redis Connection Failed: <cause>" (connection, retryable), the cause's
// own prefix not repeated.
Error connection_failure(const std::string& cause);

// Sends one command on a connection of its own, opened for it and closed
// after, and returns the reply (which may be an error reply). Blocks for the
// connect and the reply (reply_timeout_ms). Throws what open_connection
// throws, or vesk::Error (connection or timeout, retryable) when no reply
// came.
ReplyPtr query_node(const ConnectionSettings& settings, std::initializer_list<std::string_view> words);

}  // namespace vesk
