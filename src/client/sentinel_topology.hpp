#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fork_guard.hpp"
#include "logging.hpp"
#include "node_pools.hpp"
#include "topology.hpp"

namespace vesk {

// The primary of a service watched by Redis Sentinel.
//
// The primary's address is asked of the sentinels (SENTINEL
// get-master-addr-by-name) at construction (or on the first command) and again, by one thread while
// the others wait, after a connection failure or a READONLY answer (the
// server was demoted to a replica), on the next command. The first sentinel
// that names a primary is believed. Thread-safe.
class SentinelTopology final : public Topology, private ForkGuarded {
public:
    // `base`: how the primary's connections are opened; `sentinel`: how the
    // sentinels' are (host and port aside). With `discover_now`, blocks while
    // the sentinels are asked, and throws vesk::Error "Redis Connection
    // Failed: <last cause>" when none names a primary for `service`; without,
    // never blocks: the first command asks, and fails so.
    SentinelTopology(ConnectionSettings base, ConnectionSettings sentinel, std::vector<NodeAddress> sentinels,
                     std::string service, std::size_t pool_size, LogTarget log, bool discover_now = true);
    ~SentinelTopology() override { unregister_for_fork(this); }

    std::shared_ptr<ConnectionPool> pool_for(std::optional<int> slot) override;
    std::vector<std::shared_ptr<ConnectionPool>> primaries() override { return {pool_for(std::nullopt)}; }
    std::vector<std::shared_ptr<ConnectionPool>> known_pools() const override { return nodes_.pools(); }
    std::shared_ptr<ConnectionPool> known_pool_for(std::optional<int> slot) const noexcept override;
    bool discovers() const noexcept override { return true; }
    const std::string& discovered_from() const noexcept override { return first_sentinel_; }
    bool attempt_failed(const ConnectionPool& pool, const Error& failure) noexcept override;
    bool call_refused(const ConnectionPool& pool) noexcept override;
    const ConnectionSettings& settings() const noexcept override { return nodes_.base(); }
    std::uint64_t reopens() const noexcept override { return nodes_.reopens(); }

private:
    void lock_for_fork() noexcept override { primary_mutex_.lock(); }
    void unlock_in_parent() noexcept override { primary_mutex_.unlock(); }
    void unlock_in_child() noexcept override;

    void rediscover_if_stale();
    NodeAddress ask_sentinels() const;

    NodePools nodes_;
    ConnectionSettings sentinel_settings_;
    std::vector<NodeAddress> sentinels_;
    std::string first_sentinel_;
    std::string service_;
    LogTarget log_;
    IoMutex asking_mutex_;              // one question to the sentinels at a time; held while they are asked
    mutable std::mutex primary_mutex_;  // guards primary_, primary_address_, last_cause_; held briefly
    std::shared_ptr<ConnectionPool> primary_;  // null until the sentinels named one
    NodeAddress primary_address_;
    std::string last_cause_;  // why no primary is known, while none is
    std::atomic<bool> stale_{false};
    RelearnThrottle relearn_;
};

}  // namespace vesk
