#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cluster_slots.hpp"
#include "connection_pool.hpp"
#include "errors.hpp"

namespace vesk {

// Which servers a client talks to, and which pool serves each command.
//
// Thread-safe. Pools handed out stay alive as long as their holder keeps
// them, whatever the topology learns meanwhile.
class Topology {
public:
    virtual ~Topology() = default;

    // The pool for a command on keys of `slot` (nullopt: no keys, any
    // primary). May block to learn the topology again after a failure.
    // Throws vesk::Error (connection, retryable) when no server is known
    // for the slot.
    virtual std::shared_ptr<ConnectionPool> pool_for(std::optional<int> slot) = 0;

    // Every primary's pool, for commands each of them must see.
    virtual std::vector<std::shared_ptr<ConnectionPool>> primaries() = 0;

    // The pool a command on `slot` would go to now, as far as known without
    // asking anyone (null when unknown or busy being learnt); never blocks.
    virtual std::shared_ptr<ConnectionPool> known_pool_for(std::optional<int> slot) const noexcept;

    // Every pool made so far, for counters; never blocks.
    virtual std::vector<std::shared_ptr<ConnectionPool>> known_pools() const = 0;

    // True when pool_for may have to ask servers where to go first (a
    // cluster's slot map, the sentinels' primary); `discovered_from` names
    // whom: "host:port (cluster seed)" or "host:port (sentinel)" of the first.
    virtual bool discovers() const noexcept { return false; }
    virtual const std::string& discovered_from() const noexcept;

    // True when keys must be routed by hash slot, and MOVED and ASK followed.
    virtual bool routes_by_slot() const noexcept { return false; }

    // The pool of one node by address, for an ASK redirect.
    virtual std::shared_ptr<ConnectionPool> pool_at(const NodeAddress& address);

    // A MOVED answer: `redirect.slot` is served by `redirect.target` now.
    virtual void moved(const Redirect& redirect);

    // An attempt on `pool` failed with `failure`. Returns true when another
    // attempt may succeed even though the failure is not retryable by itself
    // (a primary that became a replica, say).
    virtual bool attempt_failed(const ConnectionPool& pool, const Error& failure) noexcept;

    // A call to `pool` was refused by its circuit breaker. A topology that
    // may have replaced that server meanwhile (a failover) learns who serves
    // now on its next pool_for, at most every `relearn_interval` while calls
    // are refused, so that a refused server stops being chosen once it is
    // replaced. Returns true when it will: a call refused before pool_for
    // should go on to it instead (its admission there refuses it again when
    // the server was not replaced).
    virtual bool call_refused(const ConnectionPool& pool) noexcept;
    static constexpr std::chrono::milliseconds relearn_interval{100};

    // Where and how connections are opened (host and port aside for topologies
    // of several servers).
    virtual const ConnectionSettings& settings() const noexcept = 0;

    // Connections reopened since construction, over every pool.
    virtual std::uint64_t reopens() const noexcept = 0;
};

// Spaces out the relearning that refused calls ask for (see call_refused).
// Thread-safe, lock-free.
class RelearnThrottle {
public:
    // True at most once per Topology::relearn_interval.
    bool due() noexcept;

private:
    std::atomic<std::int64_t> last_{0};  // steady_clock ticks of the last yes
};

// One server.
class StandaloneTopology final : public Topology {
public:
    // Opens `pool_size` connections first (see ConnectionPool).
    StandaloneTopology(ConnectionSettings settings, std::size_t pool_size)
        : pool_(std::make_shared<ConnectionPool>(std::move(settings), pool_size)) {}
    // Opens each connection on its first lease: never blocks, never fails.
    StandaloneTopology(ConnectionSettings settings, std::size_t pool_size, ConnectionPool::Deferred deferred)
        : pool_(std::make_shared<ConnectionPool>(std::move(settings), pool_size, deferred)) {}

    std::shared_ptr<ConnectionPool> pool_for(std::optional<int>) override { return pool_; }
    std::vector<std::shared_ptr<ConnectionPool>> primaries() override { return {pool_}; }
    std::vector<std::shared_ptr<ConnectionPool>> known_pools() const override { return {pool_}; }
    std::shared_ptr<ConnectionPool> known_pool_for(std::optional<int>) const noexcept override { return pool_; }
    const ConnectionSettings& settings() const noexcept override { return pool_->settings(); }
    std::uint64_t reopens() const noexcept override { return pool_->reopens(); }

private:
    std::shared_ptr<ConnectionPool> pool_;
};

}  // namespace vesk
