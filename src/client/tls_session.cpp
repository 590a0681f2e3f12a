/*
 * Turns the result of one OpenSSL call into an outcome the caller can act on. Reading, writing and
 * the idle check each empty the error queue and zero errno, make a single SSL call and hand its
 * result to tls_outcome, which relies on both. Code that calls tls_outcome directly must clear
 * them first too, or an older error may be taken for this call's.
 */
#include "tls_session.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace vesk {

namespace {

// TLS alerts by which a peer refuses the certificate it was shown.
bool refuses_certificate(int reason) noexcept {
    switch (reason) {
        case SSL_R_SSLV3_ALERT_BAD_CERTIFICATE:
        case SSL_R_SSLV3_ALERT_UNSUPPORTED_CERTIFICATE:
        case SSL_R_SSLV3_ALERT_CERTIFICATE_REVOKED:
        case SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED:
        case SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN:
        case SSL_R_TLSV1_ALERT_UNKNOWN_CA:
        case SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED:
            return true;
        default:
            return false;
    }
}

// OpenSSL takes an int length, so a larger size is cut: of 3,000,000,000 bytes asked for, one call
// moves at most 2,147,483,647.
int clamp_length(std::size_t size) noexcept { return size > INT_MAX ? INT_MAX : static_cast<int>(size); }

}  // namespace

TlsOutcome tls_outcome(ssl_st* session, int result) noexcept {
    TlsOutcome outcome;
    if (result > 0) {
        outcome.status = TlsStatus::done;
        outcome.bytes = static_cast<std::size_t>(result);
        return outcome;
    }
    // Kept before the OpenSSL calls below, which may change errno.
    const int saved_errno = errno;
    switch (SSL_get_error(session, result)) {
        case SSL_ERROR_WANT_READ:
            outcome.status = TlsStatus::want_read;
            return outcome;
        case SSL_ERROR_WANT_WRITE:
            outcome.status = TlsStatus::want_write;
            return outcome;
        case SSL_ERROR_ZERO_RETURN:
            outcome.status = TlsStatus::closed;
            return outcome;
        case SSL_ERROR_SYSCALL:
            ERR_clear_error();
            // OpenSSL 1.1 reports an end of file without close_notify so.
            outcome.status = saved_errno == 0 ? TlsStatus::closed : TlsStatus::failed;
            outcome.reason = saved_errno == 0 ? "" : std::strerror(saved_errno);
            return outcome;
        default:
            break;
    }
    // The oldest queued error is the one reported; it is copied out before the queue is emptied.
    const unsigned long code = ERR_peek_error();
    ERR_clear_error();
#ifdef SSL_R_UNEXPECTED_EOF_WHILE_READING
    // OpenSSL 3 reports an end of file without close_notify this way, so it ends as closed, like
    // errno 0 above.
    if (ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        outcome.status = TlsStatus::closed;
        return outcome;
    }
#endif
    outcome.status = TlsStatus::failed;
    // Reason numbers are unique only within one library, hence the check of the library first.
    outcome.certificate_refused = ERR_GET_LIB(code) == ERR_LIB_SSL && refuses_certificate(ERR_GET_REASON(code));
    if (code == 0) {
        outcome.reason = "unknown TLS failure";
    } else if (ERR_GET_LIB(code) == ERR_LIB_SYS) {
        // For system errors the reason is an errno value, which strerror can name.
        outcome.reason = std::strerror(ERR_GET_REASON(code));
    } else {
        const char* reason = ERR_reason_error_string(code);
        outcome.reason = reason != nullptr ? reason : "TLS failure " + std::to_string(code);
    }
    return outcome;
}

TlsOutcome tls_read(ssl_st* session, char* buffer, std::size_t size) noexcept {
    ERR_clear_error();
    errno = 0;
    return tls_outcome(session, SSL_read(session, buffer, clamp_length(size)));
}

TlsOutcome tls_write(ssl_st* session, const char* data, std::size_t size) noexcept {
    ERR_clear_error();
    errno = 0;
    return tls_outcome(session, SSL_write(session, data, clamp_length(size)));
}

bool tls_has_buffered(const ssl_st* session) noexcept { return SSL_has_pending(session) == 1; }

bool tls_settle_idle(ssl_st* session) noexcept {
    char byte;
    ERR_clear_error();
    errno = 0;
    // A peek consumes records without data and leaves data where it is.
    const TlsOutcome outcome = tls_outcome(session, SSL_peek(session, &byte, 1));
    // A waiting data byte gives done, which counts as not idle, just as closed and failed do.
    return outcome.status == TlsStatus::want_read || outcome.status == TlsStatus::want_write;
}

void tls_close_notify(ssl_st* session) noexcept {
    ERR_clear_error();
    (void)SSL_shutdown(session);
    // The shutdown's result is ignored, so errors it queued must not reach this thread's next TLS
    // call.
    ERR_clear_error();
}

}  // namespace vesk
