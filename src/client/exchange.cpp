#include "exchange.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "errors.hpp"
#include "interrupt.hpp"
#include "socket_wait.hpp"
#include "tls_session.hpp"

namespace vesk {

namespace {

constexpr std::size_t read_chunk = 16 * 1024;

// The output buffer is an sds string in every hiredis; 1.1 and later name
// its functions hi_sds*. Only the header's inline functions are used: the
// header declares the others without C linkage.
#ifdef HIREDIS_SDS_H
std::size_t queued_length(char* buffer) noexcept { return hi_sdslen(buffer); }
void set_queued_length(char* buffer, std::size_t length) noexcept { hi_sdssetlen(buffer, length); }
#else
std::size_t queued_length(char* buffer) noexcept { return sdslen(buffer); }
void set_queued_length(char* buffer, std::size_t length) noexcept { sdssetlen(buffer, length); }
#endif

// Empties the queue as sdsclear does, keeping its allocation for the next commands.
void clear_queue(char* buffer) noexcept {
    set_queued_length(buffer, 0);
    buffer[0] = '\0';
}

void record_failure(redisContext& context, int type, const char* text) noexcept {
    context.err = type;
    std::snprintf(context.errstr, sizeof(context.errstr), "%s", text);
}

[[noreturn]] void stop_waiting(redisContext& context) {
    mark_broken(context, "Interrupted while waiting for a reply");
    throw Interrupted{};
}

// Waits for the socket as a reply wait does: until `deadline`, checking the
// caller's interrupt check between slices. False when the deadline passed.
bool wait_for_reply_bytes(redisContext& context, short events, const Deadline& deadline) {
    switch (wait_for_socket(context.fd, events, deadline, true)) {
        case SocketWait::ready:
            return true;
        case SocketWait::timed_out:
            return false;
        case SocketWait::interrupted:
            break;
    }
    stop_waiting(context);
}

bool feed_reader(redisContext& context, const char* bytes, std::size_t length) noexcept {
    if (redisReaderFeed(context.reader, bytes, length) == REDIS_OK) return true;
    record_failure(context, context.reader->err, context.reader->errstr);
    return false;
}

// Records why a session ended (closed by the server, or failed) as the
// connection's error, and whether the server refused our certificate.
// Returns false, the failure of the read or write that met it.
bool record_tls_failure(Connection& connection, const TlsOutcome& outcome) noexcept {
    if (outcome.status == TlsStatus::closed) {
        record_failure(connection.context(), REDIS_ERR_EOF, "Server closed the connection");
        return false;
    }
    if (outcome.certificate_refused) connection.note_certificate_refused();
    record_failure(connection.context(), REDIS_ERR_IO, outcome.reason.c_str());
    return false;
}

// Reads what a plain connection's socket has into the reply reader, in one
// system call when the reply is already there or arrives within the socket's
// receive timeout, which is one interrupt slice (see open_connection).
// Returns false when the connection failed (its error is recorded) or the
// deadline passed (`timed_out` set).
bool read_plain(redisContext& context, const Deadline& deadline, bool& timed_out) {
    char buffer[read_chunk];
    for (;;) {
        // Near the deadline, wait exactly for what is left of it.
        if (deadline.bounded() && deadline.remaining() < interrupt_slice &&
            !wait_for_reply_bytes(context, POLLIN, deadline)) {
            timed_out = true;
            return false;
        }
        const ssize_t received = ::recv(context.fd, buffer, sizeof(buffer), 0);
        if (received > 0) return feed_reader(context, buffer, static_cast<std::size_t>(received));
        if (received == 0) {
            record_failure(context, REDIS_ERR_EOF, "Server closed the connection");
            return false;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            record_failure(context, REDIS_ERR_IO, std::strerror(errno));
            return false;
        }
        if (deadline.expired()) {
            timed_out = true;
            return false;
        }
        if (interruption_requested()) stop_waiting(context);
    }
}

// Reads the next decrypted bytes of a TLS connection into the reply reader.
// The socket is polled only when the session holds nothing already received
// and whenever the session asks for it. Returns as read_plain does.
bool read_tls(Connection& connection, const Deadline& deadline, bool& timed_out) {
    redisContext& context = connection.context();
    ssl_st* const session = connection.tls();
    char buffer[read_chunk];
    short wait_for = tls_has_buffered(session) ? 0 : POLLIN;
    for (;;) {
        if (wait_for != 0 && !wait_for_reply_bytes(context, wait_for, deadline)) {
            timed_out = true;
            return false;
        }
        const TlsOutcome outcome = tls_read(session, buffer, sizeof(buffer));
        switch (outcome.status) {
            case TlsStatus::done:
                return feed_reader(context, buffer, outcome.bytes);
            case TlsStatus::want_read:
                wait_for = POLLIN;
                continue;
            case TlsStatus::want_write:
                wait_for = POLLOUT;
                continue;
            case TlsStatus::closed:
            case TlsStatus::failed:
                return record_tls_failure(connection, outcome);
        }
    }
}

// Sends a TLS connection's queued bytes through its session, then empties
// the queue. Bounded by the connection's send timeout.
bool flush_tls(Connection& connection) noexcept {
    redisContext& context = connection.context();
    ssl_st* const session = connection.tls();
    const std::size_t length = queued_length(context.obuf);
    const Deadline deadline = Deadline::after_ms(connection.send_timeout_ms());
    std::size_t sent = 0;
    while (sent < length) {
        // The queue does not change meanwhile: a retried write sees the same bytes.
        const TlsOutcome outcome = tls_write(session, context.obuf + sent, length - sent);
        short wait_for = 0;
        switch (outcome.status) {
            case TlsStatus::done:
                sent += outcome.bytes;
                continue;
            case TlsStatus::want_read:
                wait_for = POLLIN;
                break;
            case TlsStatus::want_write:
                wait_for = POLLOUT;
                break;
            case TlsStatus::closed:
            case TlsStatus::failed:
                return record_tls_failure(connection, outcome);
        }
        // Like a plain send, not cut short by the interrupt check: it is
        // bounded by the send timeout, and the reply wait that follows is not.
        if (wait_for_socket(context.fd, wait_for, deadline, false) == SocketWait::timed_out) {
            record_failure(context, REDIS_ERR_IO, "Timed out sending to the server");
            return false;
        }
    }
    clear_queue(context.obuf);
    return true;
}

}  // namespace

void append_command(Connection& connection, int argc, const char* const* argv, const std::size_t* lengths) {
    // hiredis takes the array as non-const but never writes to it.
    if (redisAppendCommandArgv(&connection.context(), argc, const_cast<const char**>(argv), lengths) != REDIS_OK) {
        throw std::bad_alloc();
    }
}

bool flush_commands(Connection& connection) noexcept {
    if (connection.tls() != nullptr) return flush_tls(connection);
    int done = 0;
    while (!done) {
        if (redisBufferWrite(&connection.context(), &done) != REDIS_OK) return false;
    }
    return true;
}

Received receive_reply(Connection& connection, const Deadline& deadline) {
    redisContext& context = connection.context();
    Received received;
    for (;;) {
        void* raw = nullptr;
        if (redisGetReplyFromReader(&context, &raw) != REDIS_OK) break;
        if (raw != nullptr) {
            received.reply = adopt_reply(raw);
            return received;
        }
        const bool read = connection.tls() != nullptr ? read_tls(connection, deadline, received.timed_out)
                                                      : read_plain(context, deadline, received.timed_out);
        if (!read) break;
    }
    if (received.timed_out) mark_broken(context, "Timed out waiting for a reply");
    // The reader records what it could not parse as a protocol error, which
    // also keeps the connection broken.
    if (context.err == REDIS_ERR_PROTOCOL) received.unreadable = context.errstr;
    return received;
}

Error missing_reply_failure(const Received& received, const char* network_failure, bool unreadable_is_final) {
    if (unreadable_is_final && !received.unreadable.empty()) {
        return Error(ErrorKind::response, false, received.unreadable);
    }
    return Error(received.timed_out ? ErrorKind::timeout : ErrorKind::connection, true, network_failure);
}

Received exchange(Connection& connection, int argc, const char** argv, const std::size_t* lengths,
                  const Deadline& deadline) {
    append_command(connection, argc, argv, lengths);
    if (!flush_commands(connection)) return {};
    return receive_reply(connection, deadline);
}

}  // namespace vesk
