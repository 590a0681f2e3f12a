#pragma once

#include <cstddef>
#include <string>

#include "tls.hpp"

namespace vesk {

// I/O on an established TLS session over a non-blocking socket. Nothing
// here waits: a call that needs the socket ready says so, and the caller
// waits (see exchange) and calls again with the same arguments. Each call
// clears, then consumes, the calling thread's OpenSSL error queue. A session
// is used by one thread at a time.

enum class TlsStatus {
    done,        // bytes moved
    want_read,   // call again once the socket is readable
    want_write,  // call again once the socket is writable
    closed,      // the peer closed the session or the connection
    failed,      // a TLS or socket failure, named by `reason`
};

struct TlsOutcome {
    TlsStatus status = TlsStatus::failed;
    std::size_t bytes = 0;             // moved, when done
    std::string reason;                // when failed
    bool certificate_refused = false;  // failed: the peer refused this side's certificate (a TLS alert)
};

// What the OpenSSL call that returned `result` on `session` came to.
TlsOutcome tls_outcome(ssl_st* session, int result) noexcept;

// Reads at most `size` (> 0) decrypted bytes into `buffer`.
TlsOutcome tls_read(ssl_st* session, char* buffer, std::size_t size) noexcept;

// Writes all of `data` (`size` > 0); after want_read or want_write, call
// again with the same data and size.
TlsOutcome tls_write(ssl_st* session, const char* data, std::size_t size) noexcept;

// True when the session holds received bytes not processed yet, which a
// poll of the socket does not show.
bool tls_has_buffered(const ssl_st* session) noexcept;

// For an idle connection whose socket or session has something to read:
// processes what carries no data for the caller (TLS 1.3 session tickets,
// key updates). True when the session is still fine: nothing else came (no
// data, no close, no failure). May read the socket.
bool tls_settle_idle(ssl_st* session) noexcept;

// Sends a close_notify if the socket takes it at once; never waits for the
// peer's.
void tls_close_notify(ssl_st* session) noexcept;

}  // namespace vesk
