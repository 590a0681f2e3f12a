#pragma once

#include <chrono>

namespace vesk {

// The moment a wait must end, or none for a wait without a bound.
class Deadline {
public:
    using Clock = std::chrono::steady_clock;

    static Deadline none() noexcept { return Deadline(false, Clock::time_point{}); }
    // `timeout_ms` from now; 0 or less means no bound.
    static Deadline after_ms(int timeout_ms) noexcept {
        if (timeout_ms <= 0) return none();
        return Deadline(true, Clock::now() + std::chrono::milliseconds(timeout_ms));
    }

    bool bounded() const noexcept { return bounded_; }
    // Time left, never negative; only meaningful when bounded.
    Clock::duration remaining() const noexcept {
        const auto left = at_ - Clock::now();
        return left > Clock::duration::zero() ? left : Clock::duration::zero();
    }
    bool expired() const noexcept { return bounded_ && Clock::now() >= at_; }

private:
    Deadline(bool bounded, Clock::time_point at) noexcept : bounded_(bounded), at_(at) {}

    bool bounded_;
    Clock::time_point at_;
};

}  // namespace vesk
