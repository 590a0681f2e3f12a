#pragma once

#include <chrono>

namespace vesk {

// Blocking waits of the client (for a reply, for a pooled connection, between
// retries) run in slices of at most `interrupt_slice`; between slices they ask
// the calling thread's interrupt check whether to stop, and throw Interrupted
// (errors.hpp) if so. A thread without a check is never interrupted.
inline constexpr std::chrono::milliseconds interrupt_slice{50};

// Returns true when the waiting call must stop. Called on the waiting thread
// with no lock of the client held; it may block briefly.
using InterruptCheck = bool (*)();

// Installs `check` for the calling thread while the scope lives, restoring
// the previous one afterwards. Neither copied nor moved.
class InterruptCheckScope {
public:
    explicit InterruptCheckScope(InterruptCheck check) noexcept;
    ~InterruptCheckScope();

    InterruptCheckScope(const InterruptCheckScope&) = delete;
    InterruptCheckScope& operator=(const InterruptCheckScope&) = delete;

private:
    InterruptCheck previous_;
};

// True when the calling thread's check asks to stop.
bool interruption_requested();

// Throws Interrupted when the calling thread's check asks to stop.
void throw_if_interrupted();

// Sleeps for `duration` in slices, throwing Interrupted when asked to stop.
void interruptible_sleep(std::chrono::milliseconds duration);

}  // namespace vesk
