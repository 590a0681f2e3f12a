/*
 * Ties one call to the circuit breakers of the servers it tries. admit comes before each attempt
 * and remembers that breaker and address; succeeded or failed then reports to the remembered pair.
 * A breaker that made this call its probe stays listed until an outcome releases it or the
 * destructor hands it back.
 */
#include "breaker_call.hpp"

#include <algorithm>

namespace vesk {

bool for_want_of_server(const Error& failure) noexcept {
    switch (failure.kind()) {
        case ErrorKind::connection:
        case ErrorKind::timeout:
        case ErrorKind::cluster_down: return true;
        default: return false;
    }
}

void BatchVerdict::failed(const Error& failure) {
    // Any other kind of failure counts as an answer, and one answer outweighs failures recorded
    // before or after it.
    if (!for_want_of_server(failure)) {
        answered_ = true;
    } else if (!first_) {
        first_ = failure;
    }
}

Error circuit_open_failure(const std::string& address) {
    return Error(ErrorKind::circuit_open, false, "Redis at " + address + " unreachable: failing fast (circuit open)");
}

BreakerCall::~BreakerCall() {
    // Left half-open, the breaker would go on refusing calls until some outcome was reported to
    // it.
    for (CircuitBreaker* breaker : probes_) breaker->probe_abandoned();
}

void BreakerCall::admit(CircuitBreaker& breaker, const std::string& address) {
    last_ = &breaker;
    last_address_ = &address;
    if (!enabled() || breaker.state() == BreakerState::closed) return;
    // A retry on a breaker this call already probes must not ask again: it is half-open by now and
    // would refuse its own probe.
    if (std::find(probes_.begin(), probes_.end(), &breaker) != probes_.end()) return;
    switch (breaker.admit(policy_, CircuitBreaker::Clock::now())) {
        case CircuitBreaker::Admission::pass: return;
        case CircuitBreaker::Admission::probe: probes_.push_back(&breaker); return;
        case CircuitBreaker::Admission::refuse: break;
    }
    // Nothing was tried: no server's outcome to report.
    last_ = nullptr;
    throw circuit_open_failure(address);
}

void BreakerCall::succeeded() noexcept {
    if (!enabled() || last_ == nullptr) return;
    report(last_->succeeded(), *last_address_);
    release_probe(last_);
}

void BreakerCall::failed(const Error& failure) noexcept {
    if (!enabled() || last_ == nullptr) return;
    if (!for_want_of_server(failure)) {
        succeeded();
        return;
    }
    // A failed probe yields Change::none, so the log line about failing fast is not repeated after
    // each cooldown.
    report(last_->failed(policy_, CircuitBreaker::Clock::now()), *last_address_);
    release_probe(last_);
}

void BreakerCall::report(CircuitBreaker::Change change, const std::string& address) noexcept {
    try {
        if (change == CircuitBreaker::Change::opened) {
            log_.warn("Redis at {} unreachable: failing fast for {} s", log::printable(address),
                      cooldown_text(policy_.cooldown));
        } else if (change == CircuitBreaker::Change::closed) {
            log_.info("Redis at {} is back", log::printable(address));
        }
    } catch (...) {
        // A line that cannot be written changes nothing about the call.
    }
}

void BreakerCall::release_probe(CircuitBreaker* breaker) noexcept {
    probes_.erase(std::remove(probes_.begin(), probes_.end(), breaker), probes_.end());
}

}  // namespace vesk
