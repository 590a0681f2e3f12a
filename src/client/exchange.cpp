#include "exchange.hpp"

#include <poll.h>

#include <algorithm>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>

#include "connection.hpp"
#include "errors.hpp"
#include "interrupt.hpp"

namespace vesk {

namespace {

enum class Wait { readable, timed_out };

void record_failure(redisContext& context, int type, const char* text) noexcept {
    context.err = type;
    std::snprintf(context.errstr, sizeof(context.errstr), "%s", text);
}

[[noreturn]] void stop_waiting(redisContext& context) {
    mark_broken(context, "Interrupted while waiting for a reply");
    throw Interrupted{};
}

// Waits until the socket has something to read (data, end of file or an
// error), the deadline passes, or the caller asks to stop.
Wait wait_readable(redisContext& context, const Deadline& deadline) {
    for (;;) {
        auto slice = std::chrono::duration_cast<std::chrono::milliseconds>(interrupt_slice);
        if (deadline.bounded()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline.remaining());
            if (left.count() == 0) return Wait::timed_out;
            slice = std::min(slice, left);
        }
        pollfd socket{};
        socket.fd = context.fd;
        socket.events = POLLIN;
        const int ready = ::poll(&socket, 1, static_cast<int>(slice.count()));
        if (ready > 0) return Wait::readable;
        if (ready < 0 && errno != EINTR) return Wait::readable;  // let the read report the failure
        if (interruption_requested()) stop_waiting(context);
    }
}

// True for a connection whose bytes this code may read from the socket
// itself: a plain one (TLS reads go through hiredis). Such a socket's receive
// timeout is one interrupt slice (see open_connection).
bool reads_directly(const redisContext& context) noexcept {
#if HIREDIS_MAJOR >= 1
    return context.privctx == nullptr;
#else
    (void)context;
    return true;
#endif
}

// Reads what the socket has into the reply reader, in one system call when
// the reply is already there or arrives within the socket's receive timeout.
// Returns false when the connection failed (its error is recorded) or the
// deadline passed (`timed_out` set).
bool read_directly(redisContext& context, const Deadline& deadline, bool& timed_out) {
    char buffer[16 * 1024];
    for (;;) {
        // Near the deadline, wait exactly for what is left of it.
        if (deadline.bounded() && deadline.remaining() < interrupt_slice &&
            wait_readable(context, deadline) == Wait::timed_out) {
            timed_out = true;
            return false;
        }
        const ssize_t received = ::recv(context.fd, buffer, sizeof(buffer), 0);
        if (received > 0) {
            if (redisReaderFeed(context.reader, buffer, static_cast<std::size_t>(received)) != REDIS_OK) {
                record_failure(context, context.reader->err, context.reader->errstr);
                return false;
            }
            return true;
        }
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

}  // namespace

void append_command(redisContext& context, int argc, const char* const* argv, const std::size_t* lengths) {
    // hiredis takes the array as non-const but never writes to it.
    if (redisAppendCommandArgv(&context, argc, const_cast<const char**>(argv), lengths) != REDIS_OK) {
        throw std::bad_alloc();
    }
}

bool flush_commands(redisContext& context) noexcept {
    int done = 0;
    while (!done) {
        if (redisBufferWrite(&context, &done) != REDIS_OK) return false;
    }
    return true;
}

Received receive_reply(redisContext& context, const Deadline& deadline) {
    Received received;
    for (;;) {
        void* raw = nullptr;
        if (redisGetReplyFromReader(&context, &raw) != REDIS_OK) break;
        if (raw != nullptr) {
            received.reply = adopt_reply(raw);
            return received;
        }
        if (reads_directly(context)) {
            if (!read_directly(context, deadline, received.timed_out)) break;
            continue;
        }
        if (wait_readable(context, deadline) == Wait::timed_out) {
            received.timed_out = true;
            break;
        }
        if (redisBufferRead(&context) != REDIS_OK) break;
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

Received exchange(redisContext& context, int argc, const char** argv, const std::size_t* lengths,
                  const Deadline& deadline) {
    append_command(context, argc, argv, lengths);
    if (!flush_commands(context)) return {};
    return receive_reply(context, deadline);
}

}  // namespace vesk
