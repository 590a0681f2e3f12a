#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "fork_guard.hpp"
#include "logging.hpp"
#include "node_pools.hpp"
#include "topology.hpp"

namespace vesk {

// A Redis Cluster: a pool per primary and the owner of each hash slot, as
// CLUSTER SLOTS reports them.
//
// The slot map is learnt from the seed nodes at construction (or on the
// first command) and again, by one thread while the others wait, after a
// MOVED answer, a connection failure or CLUSTERDOWN/TRYAGAIN, on the next
// command. A refresh asks each known node and then each seed on a
// connection of its own, until one answers; a node whose circuit breaker
// is open is not asked. Only primaries are used. Thread-safe.
class ClusterTopology final : public Topology, private ForkGuarded {
public:
    // With `discover_now`, blocks while the seeds are asked for the slot map
    // and throws vesk::Error "Redis Connection Failed: <last cause>"
    // (connection) when none answers, or the seed's error answer (a server
    // that is not in cluster mode: "Redis Cluster unavailable: <server
    // text>"). Without, never blocks: the first command asks, and fails so.
    ClusterTopology(ConnectionSettings base, std::vector<NodeAddress> seeds, std::size_t pool_size, LogTarget log,
                    bool discover_now = true);
    ~ClusterTopology() override { unregister_for_fork(this); }

    std::shared_ptr<ConnectionPool> pool_for(std::optional<int> slot) override;
    std::vector<std::shared_ptr<ConnectionPool>> primaries() override;
    bool routes_by_slot() const noexcept override { return true; }
    std::shared_ptr<ConnectionPool> pool_at(const NodeAddress& address) override { return nodes_.pool_at(address); }
    void moved(const Redirect& redirect) override;
    bool attempt_failed(const ConnectionPool& pool, const Error& failure) noexcept override;
    bool call_refused(const ConnectionPool& pool) noexcept override;
    std::vector<std::shared_ptr<ConnectionPool>> known_pools() const override { return nodes_.pools(); }
    std::shared_ptr<ConnectionPool> known_pool_for(std::optional<int> slot) const noexcept override;
    bool discovers() const noexcept override { return true; }
    const std::string& discovered_from() const noexcept override { return first_seed_; }
    const ConnectionSettings& settings() const noexcept override { return nodes_.base(); }
    std::uint64_t reopens() const noexcept override { return nodes_.reopens(); }

private:
    void lock_for_fork() noexcept override { map_mutex_.lock(); }
    void unlock_in_parent() noexcept override { map_mutex_.unlock(); }
    void unlock_in_child() noexcept override;

    // Learns the slot map again unless another thread did since it went stale.
    void refresh_if_stale();
    // Asks the known nodes, then the seeds; throws the last failure when none answers.
    void refresh();
    void install(const std::vector<SlotRange>& ranges);

    NodePools nodes_;
    std::vector<NodeAddress> seeds_;
    std::string first_seed_;
    LogTarget log_;
    mutable std::mutex map_mutex_;  // guards slots_ (a plain mutex: a forked child can release it)
    std::vector<std::shared_ptr<ConnectionPool>> slots_;  // owner of each slot; null when none is known
    IoMutex refresh_mutex_;        // one refresh at a time; held while the nodes are asked
    std::atomic<bool> stale_{false};
    RelearnThrottle relearn_;
    std::atomic<bool> mapped_{false};  // a slot map was learnt once
};

}  // namespace vesk
