#include "exchange.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <new>

#include "connection.hpp"
#include "errors.hpp"
#include "interrupt.hpp"

namespace vesk {

namespace {

enum class Wait { readable, timed_out };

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
        if (interruption_requested()) {
            mark_broken(context, "Interrupted while waiting for a reply");
            throw Interrupted{};
        }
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
        if (redisGetReplyFromReader(&context, &raw) != REDIS_OK) return received;
        if (raw != nullptr) {
            received.reply = adopt_reply(raw);
            return received;
        }
        if (wait_readable(context, deadline) == Wait::timed_out) {
            mark_broken(context, "Timed out waiting for a reply");
            received.timed_out = true;
            return received;
        }
        if (redisBufferRead(&context) != REDIS_OK) return received;
    }
}

Received exchange(redisContext& context, int argc, const char** argv, const std::size_t* lengths,
                  const Deadline& deadline) {
    append_command(context, argc, argv, lengths);
    if (!flush_commands(context)) return {};
    return receive_reply(context, deadline);
}

}  // namespace vesk
