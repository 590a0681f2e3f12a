#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace vesk {

// When a server counts as unreachable, and for how long calls then skip it.
struct BreakerPolicy {
    int failures = 0;  // consecutive calls failed for want of the server that open it; 0: never opens
    std::chrono::milliseconds cooldown{1000};  // how long it stays open before one probe call
};

enum class BreakerState : int { closed = 0, open = 1, half_open = 2 };

// "closed", "open" or "half-open".
const char* to_string(BreakerState state) noexcept;

// A circuit breaker for one server. Closed, calls go through; after
// `failures` consecutive calls failed for want of the server it opens, and
// calls are refused until the cooldown has passed; then one call, the probe,
// goes through (half-open) while the others are still refused: its success
// closes the breaker, its failure opens it again for another cooldown.
//
// Thread-safe and lock-free (so that a fork() never inherits it locked);
// never blocks, never throws. The caller passes the policy to each step, so
// a breaker with policy.failures == 0 stays closed and costs one branch.
class CircuitBreaker {
public:
    using Clock = std::chrono::steady_clock;

    enum class Admission { pass, probe, refuse };
    // The change a step made that the caller reports (logs and counts).
    enum class Change { none, opened, closed };

    // Whether a call may go to the server now. `probe`: this call is the
    // one let through after the cooldown; report its end with succeeded(),
    // failed() or probe_abandoned().
    Admission admit(const BreakerPolicy& policy, Clock::time_point now) noexcept;

    // True when admit() would refuse now; changes nothing. (A breaker only
    // opens under a policy that lets it.)
    bool refusing(Clock::time_point now) const noexcept;

    // The server answered: the count of failures starts over, and an open
    // breaker closes.
    Change succeeded() noexcept;

    // A call failed for want of the server.
    Change failed(const BreakerPolicy& policy, Clock::time_point now) noexcept;

    // The probe ended without an outcome (interrupted, or sent elsewhere):
    // the next call is the probe.
    void probe_abandoned() noexcept;

    BreakerState state() const noexcept { return static_cast<BreakerState>(state_.load(std::memory_order_acquire)); }
    // Changes to open (from closed) and to closed (from open or half-open) so far.
    std::uint64_t opened() const noexcept { return opened_.load(std::memory_order_relaxed); }
    std::uint64_t closed() const noexcept { return closed_.load(std::memory_order_relaxed); }

private:
    static std::int64_t ticks(Clock::time_point at) noexcept { return at.time_since_epoch().count(); }

    std::atomic<int> state_{static_cast<int>(BreakerState::closed)};
    std::atomic<int> consecutive_failures_{0};
    std::atomic<std::int64_t> open_until_{0};  // Clock ticks; meaningful while open
    std::atomic<std::uint64_t> opened_{0};
    std::atomic<std::uint64_t> closed_{0};
};

// A cooldown as the log line says it: seconds with one to three decimals ("1.0", "0.25").
std::string cooldown_text(std::chrono::milliseconds cooldown);

}  // namespace vesk
