#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "connection_pool.hpp"
#include "errors.hpp"
#include "interrupt.hpp"
#include "logging.hpp"

namespace vesk {

// How often an operation is tried, and how long it waits in between.
struct RetryPolicy {
    int max_attempts = 3;          // attempts in all, the first included; at least 1
    int retry_delay_step_ms = 50;  // the wait after failed attempt n is n times this
};

// Counters since construction, for metrics.
struct ClientStats {
    std::uint64_t calls = 0;     // operations started
    std::uint64_t failures = 0;  // operations that ended with an error
    std::uint64_t retries = 0;   // attempts made after a failed one
    std::uint64_t reopens = 0;   // broken connections reopened
    std::uint64_t reloads = 0;   // scripts loaded again after NOSCRIPT
};

// A client for one Redis server over a fixed pool of blocking connections.
//
// Every operation is thread-safe: each attempt borrows one pooled connection
// for itself (waiting while all are lent), and a connection found broken is
// reopened before it is lent again. An attempt is retried only when its
// command certainly did not run or its answer never came. Failures are
// vesk::Error (a std::runtime_error) with a fixed English message; waits
// throw Interrupted when the calling thread's interrupt check asks to stop.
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

    RedisClient(const RedisClient&) = delete;
    RedisClient& operator=(const RedisClient&) = delete;

    // Sends PING; returns the status text, or "UNKNOWN" for any other reply.
    std::string ping();

    // Caches `script_content` on the server (SCRIPT LOAD); returns its digest.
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

    const ConnectionSettings& settings() const noexcept { return pool_.settings(); }
    const LogTarget& log() const noexcept { return log_; }

    // Runs `body` (one attempt, given the attempt's lease) under the retry
    // policy, counting the call. For operations built outside this class.
    template <typename Body>
    auto run_attempts(Body&& body) -> decltype(body(std::declval<ConnectionLease&>()));

    void count_reload() noexcept { reloads_.fetch_add(1, std::memory_order_relaxed); }

private:
    // Runs `body` (one attempt) until it succeeds, fails for good, or the
    // policy's attempts are spent, waiting attempt x step ms after each
    // failure with no connection held. Returns the first result; rethrows the
    // last failure. A failure that is not retryable (the server answered)
    // leaves at once without a log line, and so does Interrupted.
    template <typename Body>
    auto execute_with_retry(Body&& body) -> decltype(body());

    RetryPolicy retry_;
    LogTarget log_;
    ConnectionPool pool_;
    std::atomic<std::uint64_t> calls_{0};
    std::atomic<std::uint64_t> failures_{0};
    std::atomic<std::uint64_t> retries_{0};
    std::atomic<std::uint64_t> reloads_{0};
};

template <typename Body>
auto RedisClient::execute_with_retry(Body&& body) -> decltype(body()) {
    calls_.fetch_add(1, std::memory_order_relaxed);
    const int max_attempts = retry_.max_attempts;
    int attempt = 0;
    for (;;) {
        try {
            return body();
        } catch (const std::exception& failure) {
            const auto* known = dynamic_cast<const Error*>(&failure);
            const bool final_answer = known != nullptr && !known->retryable();
            if (!final_answer) ++attempt;
            if (final_answer || attempt >= max_attempts) {
                failures_.fetch_add(1, std::memory_order_relaxed);
                if (!final_answer) {
                    log_.error("All {} attempts failed. Final error: {}", max_attempts,
                               log::printable(failure.what()));
                }
                throw;
            }
            log_.warn("Attempt {}/{} failed: {}. Retrying in {}ms...", attempt, max_attempts,
                      log::printable(failure.what()), attempt * retry_.retry_delay_step_ms);
        } catch (const Interrupted&) {
            failures_.fetch_add(1, std::memory_order_relaxed);
            throw;
        }
        retries_.fetch_add(1, std::memory_order_relaxed);
        interruptible_sleep(std::chrono::milliseconds(attempt * retry_.retry_delay_step_ms));
    }
}

template <typename Body>
auto RedisClient::run_attempts(Body&& body) -> decltype(body(std::declval<ConnectionLease&>())) {
    return execute_with_retry([&] {
        ConnectionLease lease(pool_);
        if (lease.reopened() && log_.reports_events()) log_.warn("Reopened a broken connection to the server");
        return body(lease);
    });
}

}  // namespace vesk
