#pragma once

#include <optional>
#include <string>
#include <vector>

#include "circuit_breaker.hpp"
#include "errors.hpp"
#include "logging.hpp"

namespace vesk {

// The circuit breakers one call passes through: each attempt's server is
// admitted before anything is sent to it, and the call's outcome is reported
// to the breaker of the last server tried. Logs one line when a breaker
// opens ("Redis at <address> unreachable: failing fast for <cooldown> s") and
// one when it closes ("Redis at <address> is back"). Probes whose outcome
// was never reported (an interrupted call) are handed back on destruction.
// One per call, on the calling thread; the breakers and addresses it is
// given must outlive it.
class BreakerCall {
public:
    BreakerCall(const BreakerPolicy& policy, const LogTarget& log) noexcept : policy_(policy), log_(log) {}
    ~BreakerCall();

    BreakerCall(const BreakerCall&) = delete;
    BreakerCall& operator=(const BreakerCall&) = delete;

    bool enabled() const noexcept { return policy_.failures > 0; }
    // True while this call is the probe of a breaker: it makes one attempt.
    bool probing() const noexcept { return !probes_.empty(); }

    // The next attempt goes to the server at `address`. Throws vesk::Error
    // (circuit_open, not retryable) when its breaker refuses the call.
    void admit(CircuitBreaker& breaker, const std::string& address);

    // The server last admitted answered (whatever it answered).
    void succeeded() noexcept;

    // The call ended with `failure`: counted against the last server when it
    // stands for a missing server (no connection, timeout, CLUSTERDOWN), as
    // an answer otherwise.
    void failed(const Error& failure) noexcept;

private:
    void report(CircuitBreaker::Change change, const std::string& address) noexcept;
    void release_probe(CircuitBreaker* breaker) noexcept;

    const BreakerPolicy& policy_;
    const LogTarget& log_;
    CircuitBreaker* last_ = nullptr;
    const std::string* last_address_ = nullptr;
    std::vector<CircuitBreaker*> probes_;  // breakers half-open for this call
};

// True when `failure` stands for a missing server (no connection, a timeout,
// CLUSTERDOWN): what a breaker counts against its server.
bool for_want_of_server(const Error& failure) noexcept;

// What the calls of one batch got from one server, judged for its breaker as
// one call: the batch failed for want of the server when none of its calls
// was answered there (the first failure stands for all), and reached it
// otherwise.
class BatchVerdict {
public:
    void answered() noexcept { answered_ = true; }
    void failed(const Error& failure);
    // The failure to report with BreakerCall::failed; none: the server answered.
    std::optional<Error> failure() const { return answered_ ? std::nullopt : first_; }

private:
    bool answered_ = false;
    std::optional<Error> first_;
};

// The failure of a call refused by an open breaker.
Error circuit_open_failure(const std::string& address);

}  // namespace vesk
