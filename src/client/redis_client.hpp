#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connection.hpp"
#include "logging.hpp"

namespace vesk {

class ConnectionLease;

// A client for one Redis server over a fixed pool of blocking connections.
//
// Every operation is thread-safe: each attempt borrows one pooled connection
// for itself (waiting while all are lent), and a connection found broken is
// reopened before it is lent again. Failures are std::runtime_error with a
// fixed English message. All log lines go to the process-wide default logger.
class RedisClient {
public:
    // Installs the process-wide "vesk" logger on `log_file` (and standard
    // output when `enable_console_logging`), then opens `pool_size`
    // connections one after another. Blocks for the connection attempts.
    // Throws std::runtime_error "pool_size must be at least 1" (before any
    // other effect) or "Redis Connection Failed: <reason>" (after closing
    // the connections already opened).
    RedisClient(const std::string& host, int port, int pool_size, int timeout_ms,
                const std::string& log_file, bool enable_console_logging);

    // Fails every borrower still waiting with "Client is shutting down",
    // waits for lent connections to come back, then closes them all.
    ~RedisClient();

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

private:
    friend class ConnectionLease;

    // Runs `body` (one attempt) up to three times, waiting 50 ms and then
    // 100 ms between attempts with no connection held. Returns the first
    // result; rethrows the last attempt's exception when all fail.
    template <typename Body>
    auto execute_with_retry(Body&& body) -> decltype(body());

    // Pool protocol, used only by ConnectionLease.
    ContextPtr take_connection();
    void give_back_connection(ContextPtr context) noexcept;

    std::string host_;
    int port_;
    int timeout_ms_;
    std::deque<ContextPtr> pool_;  // idle connections; the front is lent next
    std::size_t pool_size_;
    std::mutex pool_mutex_;               // guards pool_, shutting_down_, borrowers_
    std::condition_variable pool_cv_;     // a connection came back, or shutdown began
    bool shutting_down_ = false;
    std::size_t borrowers_ = 0;           // threads waiting for or holding a connection
};

// The scoped borrow of one pooled connection for one attempt. Neither copied
// nor moved; its connection goes back to the pool when it ends, on every path.
class ConnectionLease {
public:
    // Blocks until a connection is idle. Reopens it first when it is broken.
    // Throws "Client is shutting down" or, when reopening fails,
    // "Redis Connection Failed: <reason>"; nothing stays borrowed then.
    explicit ConnectionLease(RedisClient& client);
    ~ConnectionLease();

    ConnectionLease(const ConnectionLease&) = delete;
    ConnectionLease& operator=(const ConnectionLease&) = delete;

    redisContext* get() const noexcept { return context_.get(); }

private:
    RedisClient& client_;
    ContextPtr context_;
};

template <typename Body>
auto RedisClient::execute_with_retry(Body&& body) -> decltype(body()) {
    constexpr int max_attempts = 3;
    constexpr int retry_delay_step_ms = 50;
    int attempt = 0;
    for (;;) {
        try {
            return body();
        } catch (const std::exception& failure) {
            ++attempt;
            const int delay_ms = attempt * retry_delay_step_ms;
            if (attempt >= max_attempts) {
                log::error("All {} attempts failed. Final error: {}", max_attempts, failure.what());
                throw;
            }
            log::warn("Attempt {}/{} failed: {}. Retrying in {}ms...", attempt, max_attempts,
                      failure.what(), delay_ms);
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        }
    }
}

}  // namespace vesk
