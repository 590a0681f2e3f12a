#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include <string>

#include "circuit_breaker.hpp"
#include "connection.hpp"

namespace vesk {

class ConnectionLease;

// Installs the fork() handling of every pool, once per process; pools do it
// themselves, and code with fork handling that must run before theirs calls
// it first.
void install_pool_fork_handlers();

// A fixed set of blocking connections lent one at a time, in rotation: the
// least recently returned connection is lent next.
//
// Thread-safe. The mutex guards only the idle queue, the shutdown flag and
// the borrower count: no network I/O happens under it. A connection found
// broken when it is lent is reopened in place, so the pool never shrinks.
// After fork() the child drops every inherited connection without sending
// anything on it and reopens each one before its first use there.
class ConnectionPool {
public:
    // Opens `size` (at least 1) connections one after another. Blocks for
    // them. Throws what open_connection throws, after closing those opened.
    ConnectionPool(ConnectionSettings settings, std::size_t size);

    // A pool whose connections are opened on their first lease instead;
    // never blocks, never throws a connection failure.
    struct Deferred {};
    ConnectionPool(ConnectionSettings settings, std::size_t size, Deferred);

    // Fails every borrower still waiting with "Client is shutting down",
    // waits for lent connections to come back, then closes them all.
    ~ConnectionPool();

    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    const ConnectionSettings& settings() const noexcept { return settings_; }
    // "host:port" ("[host]:port" for an IPv6 address) or the socket path.
    const std::string& address() const noexcept { return address_; }
    // The circuit breaker of this server; the client decides when it applies.
    CircuitBreaker& breaker() noexcept { return breaker_; }
    const CircuitBreaker& breaker() const noexcept { return breaker_; }
    std::size_t size() const noexcept { return connections_.size(); }
    // Connections reopened since construction.
    std::uint64_t reopens() const noexcept { return reopens_.load(std::memory_order_relaxed); }
    // A connection to this server made elsewhere (an event loop's) replaced one that broke.
    void count_reopen() noexcept { reopens_.fetch_add(1, std::memory_order_relaxed); }

private:
    friend class ConnectionLease;
    friend struct ForkHandlers;

    using Clock = std::chrono::steady_clock;

    // A lent slot, and whether its socket must be checked before use.
    struct Taken {
        std::size_t slot;
        bool check_socket;
    };

    Taken take_slot();
    void give_back_slot(std::size_t slot) noexcept;
    void replace_connection(std::size_t slot, ConnectionPtr fresh) noexcept;
    // Runs in the child after fork(), with pool_mutex_ held by the forking thread.
    void drop_inherited_connections() noexcept;

    ConnectionSettings settings_;
    std::string address_;
    CircuitBreaker breaker_;
    std::vector<ConnectionPtr> connections_;  // one slot per connection, fixed size
    std::deque<std::size_t> pool_;         // idle slots; the front is lent next
    std::vector<Clock::time_point> returned_at_;  // per slot, guarded by pool_mutex_
    std::mutex pool_mutex_;                // guards pool_, shutting_down_, borrowers_
    // A connection came back, or shutdown began. Held by pointer so that a
    // forked child can start from a fresh one (see drop_inherited_connections).
    std::unique_ptr<std::condition_variable> pool_cv_;
    bool shutting_down_ = false;
    std::size_t borrowers_ = 0;            // threads waiting for or holding a connection
    std::atomic<std::uint64_t> reopens_{0};
};

// The scoped borrow of one pooled connection for one attempt. Neither copied
// nor moved; its connection goes back to the pool when it ends, on every path.
class ConnectionLease {
public:
    // Blocks until a connection is idle, in slices between which the calling
    // thread's interrupt check runs. Reopens the connection first when it is
    // broken. Throws vesk::Error "Client is shutting down", the reopen's
    // failure, or Interrupted; nothing stays borrowed then.
    explicit ConnectionLease(ConnectionPool& pool);
    ~ConnectionLease();

    ConnectionLease(const ConnectionLease&) = delete;
    ConnectionLease& operator=(const ConnectionLease&) = delete;

    // The borrowed connection; never null once the lease is made.
    Connection* get() const noexcept { return pool_.connections_[slot_].get(); }
    // True when a broken connection was reopened for this lease (not when
    // a deferred one was opened for the first time).
    bool reopened() const noexcept { return reopened_; }

private:
    ConnectionPool& pool_;
    std::size_t slot_;
    bool reopened_ = false;
};

}  // namespace vesk
