#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "breaker_call.hpp"
#include "circuit_breaker.hpp"
#include "cluster_slots.hpp"
#include "connection_pool.hpp"
#include "errors.hpp"
#include "interrupt.hpp"
#include "logging.hpp"
#include "topology.hpp"

namespace vesk {

// How often an operation is tried, and how long it waits in between.
struct RetryPolicy {
    int max_attempts = 3;          // attempts in all, the first included; at least 1
    int retry_delay_step_ms = 50;  // the wait after failed attempt n is n times this
    // A reply the reader cannot parse means the command ran. When true, that
    // ends the operation at once with the reader's reason (kind response,
    // not retryable); when false, it counts as an answer that never came, and
    // the command is sent again.
    bool unreadable_reply_is_final = false;
    // Per server: after this many consecutive calls failed for want of it,
    // calls to it fail at once (vesk::Error, kind circuit_open) for the
    // cooldown. Off (failures 0) unless set.
    BreakerPolicy breaker;
};

// The circuit breaker of one server, for metrics.
struct BreakerStats {
    std::string address;  // "host:port" or the socket path
    BreakerState state = BreakerState::closed;
    std::uint64_t opened = 0;  // changes to open
    std::uint64_t closed = 0;  // changes back to closed
};

// Counters since construction, for metrics.
struct ClientStats {
    std::uint64_t calls = 0;     // operations started
    std::uint64_t failures = 0;  // operations that ended with an error
    std::uint64_t retries = 0;   // attempts made after a failed one
    std::uint64_t reopens = 0;   // broken connections reopened
    std::uint64_t reloads = 0;   // scripts loaded again after NOSCRIPT
    // Every server's breaker (a cluster's nodes, a Sentinel service's
    // primaries), then, when the topology is discovered, the discovery's own
    // (its address is the first seed or sentinel's).
    std::vector<BreakerStats> breakers;
};

// Where one attempt's command goes: the primary serving `slot` (none: any
// primary), or, when `pool` is set, that pool whatever the topology says.
struct Route {
    std::optional<int> slot;
    std::shared_ptr<ConnectionPool> pool;
};

// The judgement of an attempt whose body returned, for operations with
// nothing more to say of it: the server answered.
struct Answered {
    template <typename Result>
    std::optional<Error> operator()(const Result&, const ConnectionPool&, bool) const noexcept {
        return std::nullopt;
    }
};

// A client for one Redis server, a Redis Cluster or a Sentinel-watched
// primary (see Topology), over fixed pools of blocking connections.
//
// Every operation is thread-safe: each attempt borrows one pooled connection
// for itself (waiting while all are lent), and a connection found broken is
// reopened before it is lent again. On a cluster, a command goes to the
// primary of its keys' slot, follows MOVED (learning the new owner) and ASK
// (ASKING first, once) at once, up to a few times per attempt. An attempt is retried only when its
// command certainly did not run or its answer never came. Failures are
// vesk::Error (a std::runtime_error) with a fixed English message; waits
// throw Interrupted when the calling thread's interrupt check asks to stop.
//
// Under a retry policy with a breaker, each server has a circuit breaker
// (see CircuitBreaker and BreakerCall); so does the discovery of a cluster's
// slot map or a Sentinel service's primary, for calls that fail before any
// server is chosen.
class RedisClient {
public:
    // Installs the process-wide "vesk" logger on `log_file` (and standard
    // output when `enable_console_logging`), then opens `pool_size`
    // connections one after another; `timeout_ms` bounds each connect and,
    // when positive, each wait for a reply. Blocks for the connection
    // attempts. Throws "pool_size must be at least 1" (before any other
    // effect) or "Redis Connection Failed: <reason>" (after closing the
    // connections already opened).
    RedisClient(const std::string& host, int port, int pool_size, int timeout_ms,
                const std::string& log_file, bool enable_console_logging);

    // A client with its own settings, retry policy and log target; the
    // process-wide logger is left alone. Throws as open_connection does.
    RedisClient(ConnectionSettings settings, int pool_size, RetryPolicy retry, LogTarget log);

    // A client of the servers of `topology`.
    RedisClient(std::unique_ptr<Topology> topology, RetryPolicy retry, LogTarget log);

    RedisClient(const RedisClient&) = delete;
    RedisClient& operator=(const RedisClient&) = delete;

    // Sends PING; returns the status text, or "UNKNOWN" for any other reply.
    std::string ping();

    // Caches `script_content` on the server (SCRIPT LOAD; on a cluster, on
    // every primary); returns its digest.
    std::string load_script(const std::string& script_content);

    // Runs a cached script (EVALSHA) and returns its integer results.
    // Throws "NOSCRIPT" when the server does not hold the script.
    std::vector<long long> eval_sha(const std::string& sha, const std::vector<std::string>& keys,
                                    const std::vector<long long>& args);

    // Runs a script by digest with every key replaced by
    // `key_prefix` + hex SHA-256 of the key; when the server has lost the
    // script, loads `script_content` and runs it once more.
    std::vector<long long> eval_script(const std::string& script_sha, const std::string& script_content,
                                       const std::vector<std::string>& keys,
                                       const std::vector<long long>& args,
                                       const std::string& key_prefix);

    ClientStats stats() const noexcept;

    const ConnectionSettings& settings() const noexcept { return topology_->settings(); }
    const RetryPolicy& retry_policy() const noexcept { return retry_; }
    const LogTarget& log() const noexcept { return log_; }
    Topology& topology() noexcept { return *topology_; }

    // The failure a call on `route` meets at once because a breaker refuses
    // it (counted as a call that failed), when one does; sends nothing and
    // never blocks, so that a caller may check before giving up a lock of
    // its own. The call's own admission decides the rest, and so does a call
    // whose topology is due to ask who serves now (see Topology::call_refused).
    std::optional<Error> refuse_early(const Route& route) noexcept;

    // The pool of a call's attempt: `route`'s own, or the one the topology
    // chooses. Admits the call through the breakers of `breakers` first.
    std::shared_ptr<ConnectionPool> choose_pool(const Route& route, BreakerCall& breakers);

    // The route of a command on `keys`: by their common slot on a cluster
    // (throwing vesk::Error, not retryable, before anything is sent when they
    // span slots), any server otherwise.
    Route route_of(const std::vector<std::string>& keys) const;

    // Runs `body` (one attempt, given the attempt's lease) under the retry
    // policy, counting the call. For operations built outside this class.
    template <typename Body>
    auto run_attempts(const Route& route, Body&& body) -> decltype(body(std::declval<ConnectionLease&>())) {
        return attempts_of(route, std::forward<Body>(body), Answered{}, true);
    }
    template <typename Body>
    auto run_attempts(Body&& body) -> decltype(body(std::declval<ConnectionLease&>())) {
        return run_attempts(Route{}, std::forward<Body>(body));
    }

    // The same for one step of an operation counted already (a batch's part,
    // or one of its calls sent again alone): the step is not counted. An
    // attempt whose body returns is judged by `settle(result, pool,
    // probing)`, which may change the result: it tells the topology what the
    // result's failures were, and returns the failure the server's breaker
    // counts for the step (nullopt: the server answered). `probing` is true
    // when the step is a breaker's probe, whose failure is final.
    template <typename Body, typename Settle>
    auto run_step(const Route& route, Body&& body, Settle&& settle) -> decltype(body(std::declval<ConnectionLease&>())) {
        return attempts_of(route, std::forward<Body>(body), std::forward<Settle>(settle), false);
    }
    template <typename Body>
    auto run_step(const Route& route, Body&& body) -> decltype(body(std::declval<ConnectionLease&>())) {
        return attempts_of(route, std::forward<Body>(body), Answered{}, false);
    }

    // Redirects followed within one attempt before it counts as failed.
    static constexpr int max_redirects = 5;

    void count_reload() noexcept { reloads_.fetch_add(1, std::memory_order_relaxed); }
    // For operations that run their attempts themselves (an event loop's engine).
    void count_call() noexcept { calls_.fetch_add(1, std::memory_order_relaxed); }
    void count_failure() noexcept { failures_.fetch_add(1, std::memory_order_relaxed); }

    // Judges attempt number `attempt` (counted from 0 before the first
    // failure), which failed with `failure`, as every operation's retries are
    // judged: returns the wait before the next attempt, or nullopt when the
    // failure is final (the server answered, or the attempts are spent).
    // Advances `attempt`, counts the retry and logs as run_attempts does (a
    // final failure is counted by the caller, with count_failure). Never
    // blocks; thread-safe.
    std::optional<std::chrono::milliseconds> retry_wait(const std::exception& failure, int& attempt);

private:
    // run_attempts and run_step; `counted`: the operation counts as a call.
    template <typename Body, typename Settle>
    auto attempts_of(const Route& route, Body&& body, Settle&& settle, bool counted)
        -> decltype(body(std::declval<ConnectionLease&>()));

    // Runs `body` (one attempt) until it succeeds, fails for good, or the
    // policy's attempts are spent, waiting attempt x step ms after each
    // failure with no connection held. Returns the first result; rethrows the
    // last failure. A failure that is not retryable (the server answered)
    // leaves at once without a log line, and so does Interrupted. `counted`:
    // counts the operation, and its failure.
    template <typename Body>
    auto execute_with_retry(Body&& body, bool counted) -> decltype(body());

    // Sends ASKING on the lease's connection; the next command may then use
    // a slot being imported there.
    void send_asking(ConnectionLease& lease);

    RetryPolicy retry_;
    LogTarget log_;
    std::unique_ptr<Topology> topology_;
    CircuitBreaker discovery_breaker_;
    std::atomic<std::uint64_t> calls_{0};
    std::atomic<std::uint64_t> failures_{0};
    std::atomic<std::uint64_t> retries_{0};
    std::atomic<std::uint64_t> reloads_{0};
};

template <typename Body>
auto RedisClient::execute_with_retry(Body&& body, bool counted) -> decltype(body()) {
    if (counted) count_call();
    int attempt = 0;
    for (;;) {
        std::chrono::milliseconds wait{0};
        try {
            return body();
        } catch (const std::exception& failure) {
            const std::optional<std::chrono::milliseconds> next = retry_wait(failure, attempt);
            if (!next) {
                if (counted) count_failure();
                throw;
            }
            wait = *next;
        } catch (const Interrupted&) {
            if (counted) count_failure();
            throw;
        }
        interruptible_sleep(wait);
    }
}

template <typename Body, typename Settle>
auto RedisClient::attempts_of(const Route& route, Body&& body, Settle&& settle, bool counted)
    -> decltype(body(std::declval<ConnectionLease&>())) {
    BreakerCall breakers(retry_.breaker, log_);
    std::optional<Error> unserved;  // what the last attempt that returned failed for want of, by `settle`
    auto attempts = [&] {
        std::optional<NodeAddress> asking;  // the ASK target of the next try
        for (int redirects = 0;; ++redirects) {
            std::shared_ptr<ConnectionPool> pool = asking ? topology_->pool_at(*asking) : choose_pool(route, breakers);
            if (asking) breakers.admit(pool->breaker(), pool->address());
            try {
                ConnectionLease lease(*pool);
                if (lease.reopened() && log_.reports_events()) log_.warn("Reopened a broken connection to the server");
                if (asking) send_asking(lease);
                auto result = body(lease);
                unserved = settle(result, static_cast<const ConnectionPool&>(*pool), breakers.probing());
                return result;
            } catch (const Error& failure) {
                std::optional<Redirect> redirect;
                if (topology_->routes_by_slot() && !route.pool) {
                    redirect = parse_redirect(failure.what(), pool->settings().host);
                }
                if (!redirect) {
                    const bool try_again = topology_->attempt_failed(*pool, failure);
                    if (try_again && !failure.retryable()) throw Error(failure.kind(), true, failure.what());
                    throw;
                }
                // Past a few redirects the map is in flux: the retry policy's
                // wait gives the cluster time to settle.
                if (redirects >= max_redirects) throw Error(failure.kind(), true, failure.what());
                if (redirect->ask) {
                    asking = redirect->target;
                } else {
                    topology_->moved(*redirect);
                    asking.reset();
                }
                if (log_.reports_events()) log_.debug("Following {}", log::printable(failure.what()));
            }
        }
    };
    if (!breakers.enabled()) return execute_with_retry(attempts, counted);
    // A probe's failure is final: the breaker opens again without a wait.
    auto probed_attempts = [&] {
        try {
            return attempts();
        } catch (const Error& failure) {
            if (failure.retryable() && breakers.probing()) throw Error(failure.kind(), false, failure.what());
            throw;
        }
    };
    try {
        auto result = execute_with_retry(probed_attempts, counted);
        if (unserved) {
            breakers.failed(*unserved);
        } else {
            breakers.succeeded();
        }
        return result;
    } catch (const Error& failure) {
        breakers.failed(failure);
        throw;
    }
}

}  // namespace vesk
