#include "interrupt.hpp"

#include <algorithm>
#include <thread>

#include "errors.hpp"

namespace vesk {

namespace {
// Read on every wait and set on every call: the initial-exec model spares the
// lookup that a thread-local of a dynamically loaded module costs otherwise.
__attribute__((tls_model("initial-exec"))) thread_local InterruptCheck current_check = nullptr;
}  // namespace

InterruptCheckScope::InterruptCheckScope(InterruptCheck check) noexcept : previous_(current_check) {
    current_check = check;
}

InterruptCheckScope::~InterruptCheckScope() { current_check = previous_; }

bool interruption_requested() { return current_check != nullptr && current_check(); }

void throw_if_interrupted() {
    if (interruption_requested()) throw Interrupted{};
}

void interruptible_sleep(std::chrono::milliseconds duration) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + duration;
    for (;;) {
        const auto now = clock::now();
        if (now >= deadline) return;
        std::this_thread::sleep_for(std::min<clock::duration>(deadline - now, interrupt_slice));
        if (clock::now() < deadline) throw_if_interrupted();
    }
}

}  // namespace vesk
