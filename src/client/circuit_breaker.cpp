/*
 * Tracks whether one server is reachable and decides which calls may go to it. failed counts up to
 * the policy's limit and opens the breaker, admit turns one caller past the deadline into the
 * probe, and succeeded closes it again. State moves by compare-exchange, so among racing threads
 * only the one whose exchange took effect gets the probe or reports the change.
 */
#include "circuit_breaker.hpp"

#include <fmt/format.h>

namespace vesk {

const char* to_string(BreakerState state) noexcept {
    switch (state) {
        case BreakerState::open: return "open";
        case BreakerState::half_open: return "half-open";
        case BreakerState::closed: break;
    }
    return "closed";
}

CircuitBreaker::Admission CircuitBreaker::admit(const BreakerPolicy& policy, Clock::time_point now) noexcept {
    if (policy.failures <= 0) return Admission::pass;
    int state = state_.load(std::memory_order_acquire);
    if (state == static_cast<int>(BreakerState::closed)) return Admission::pass;
    if (state == static_cast<int>(BreakerState::half_open)) return Admission::refuse;
    if (ticks(now) < open_until_.load(std::memory_order_acquire)) return Admission::refuse;
    // The first caller past the cooldown becomes the probe.
    if (state_.compare_exchange_strong(state, static_cast<int>(BreakerState::half_open), std::memory_order_acq_rel)) {
        return Admission::probe;
    }
    // The failed exchange loaded the state another thread set: closed lets this call through,
    // while half-open, or open once more, refuses it.
    return state == static_cast<int>(BreakerState::closed) ? Admission::pass : Admission::refuse;
}

bool CircuitBreaker::refusing(Clock::time_point now) const noexcept {
    const int state = state_.load(std::memory_order_acquire);
    if (state == static_cast<int>(BreakerState::closed)) return false;
    if (state == static_cast<int>(BreakerState::half_open)) return true;
    // Past the deadline this is false although the breaker is still open, because admit would then
    // offer the probe.
    return ticks(now) < open_until_.load(std::memory_order_acquire);
}

CircuitBreaker::Change CircuitBreaker::succeeded() noexcept {
    if (consecutive_failures_.load(std::memory_order_relaxed) != 0) {
        consecutive_failures_.store(0, std::memory_order_relaxed);
    }
    int state = state_.load(std::memory_order_acquire);
    while (state != static_cast<int>(BreakerState::closed)) {
        // The weak exchange may fail without cause and reloads state each time, so the loop ends
        // once this thread or another has closed the breaker, and each closing is counted once.
        if (state_.compare_exchange_weak(state, static_cast<int>(BreakerState::closed), std::memory_order_acq_rel)) {
            closed_.fetch_add(1, std::memory_order_relaxed);
            return Change::closed;
        }
    }
    return Change::none;
}

CircuitBreaker::Change CircuitBreaker::failed(const BreakerPolicy& policy, Clock::time_point now) noexcept {
    if (policy.failures <= 0) return Change::none;
    int state = state_.load(std::memory_order_acquire);
    if (state == static_cast<int>(BreakerState::half_open)) {
        // The probe (or a call let through before the breaker opened) failed:
        // another cooldown, without a new report.
        open_until_.store(ticks(now + policy.cooldown), std::memory_order_release);
        // If a success closed the breaker meanwhile, the exchange fails and it stays closed; the
        // deadline just written is not read in that state.
        state_.compare_exchange_strong(state, static_cast<int>(BreakerState::open), std::memory_order_acq_rel);
        return Change::none;
    }
    // Late failures of calls sent before the breaker opened neither count nor extend the cooldown.
    if (state != static_cast<int>(BreakerState::closed)) return Change::none;
    // fetch_add returns the count before this failure: with a limit of 3, the third failure reads
    // 2, and 2 + 1 is no longer below 3.
    if (consecutive_failures_.fetch_add(1, std::memory_order_relaxed) + 1 < policy.failures) return Change::none;
    // The deadline is written before the state, so that a caller that sees
    // the breaker open reads its deadline.
    open_until_.store(ticks(now + policy.cooldown), std::memory_order_release);
    if (!state_.compare_exchange_strong(state, static_cast<int>(BreakerState::open), std::memory_order_acq_rel)) {
        return Change::none;  // another thread opened it
    }
    consecutive_failures_.store(0, std::memory_order_relaxed);
    opened_.fetch_add(1, std::memory_order_relaxed);
    return Change::opened;
}

void CircuitBreaker::probe_abandoned() noexcept {
    int state = static_cast<int>(BreakerState::half_open);
    // Written before the state, so that a caller that sees the breaker open finds the zero
    // deadline and not the one of the last cooldown.
    open_until_.store(0, std::memory_order_release);
    state_.compare_exchange_strong(state, static_cast<int>(BreakerState::open), std::memory_order_acq_rel);
}

std::string cooldown_text(std::chrono::milliseconds cooldown) {
    const long long ms = cooldown.count();
    // The shortest exact form wins: 1000 gives "1.0", 250 gives "0.25", and 1005 gives "1.005".
    // The zero padding below keeps 1050 at "1.05" and not "1.5".
    if (ms % 100 == 0) return fmt::format("{}.{}", ms / 1000, (ms % 1000) / 100);
    if (ms % 10 == 0) return fmt::format("{}.{:02}", ms / 1000, (ms % 1000) / 10);
    return fmt::format("{}.{:03}", ms / 1000, ms % 1000);
}

}  // namespace vesk
