#pragma once

#include <stdexcept>
#include <string>

namespace vesk {

// What went wrong, for callers that map failures to their own error types.
enum class ErrorKind {
    connection,      // no usable connection: connect, reopen or transport failure, shutdown
    timeout,         // the wait for a reply ran out
    authentication,  // the server refused the credentials or the connection set-up
    response,        // the server answered with an error, or with a reply of the wrong shape
    no_script,       // the server does not hold the script
    cluster_down,    // the server answered that the deployment cannot serve now (see cannot_serve_now)
    certificate,     // a TLS certificate was refused: the server's by this client, or the client's by the server
    circuit_open,    // the server's circuit breaker is open: the call was refused without trying it
};

// Every failure of the client core. The message is the fixed English text
// that callers see; `kind` classifies it, and `retryable` says whether the
// command may be sent again: true only when it certainly did not run (it was
// refused before running) or its answer never arrived.
class Error : public std::runtime_error {
public:
    Error(ErrorKind kind, bool retryable, const std::string& message)
        : std::runtime_error(message), kind_(kind), retryable_(retryable) {}

    ErrorKind kind() const noexcept { return kind_; }
    bool retryable() const noexcept { return retryable_; }

private:
    ErrorKind kind_;
    bool retryable_;
};

// A wait was cut short because the caller asked to stop (see interrupt.hpp).
// Deliberately not a std::exception: nothing retries or reports it, and it
// leaves every operation at once, giving back what the operation held.
struct Interrupted {};

}  // namespace vesk
