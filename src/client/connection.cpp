#include "connection.hpp"

#include <poll.h>

#include <stdexcept>

namespace vesk {

timeval split_timeout(int timeout_ms) noexcept {
    timeval tv{};
    tv.tv_sec = static_cast<decltype(tv.tv_sec)>(timeout_ms / 1000);
    tv.tv_usec = static_cast<decltype(tv.tv_usec)>((timeout_ms % 1000) * 1000);
    return tv;
}

namespace {

[[noreturn]] void fail_connection(const std::string& reason) {
    throw std::runtime_error("Redis Connection Failed: " + reason);
}

}  // namespace

ContextPtr open_connection(const std::string& host, int port, int timeout_ms) {
    const timeval timeout = split_timeout(timeout_ms);
    ContextPtr context(redisConnectWithTimeout(host.c_str(), port, timeout));
    if (!context) fail_connection("Allocation failure");
    if (context->err != 0) fail_connection(context->errstr);
    // hiredis bounds only the connect itself; the reply wait is bounded here,
    // on every connection this function opens, first or reopened.
    if (timeout_ms > 0 && redisSetTimeout(context.get(), timeout) != REDIS_OK) {
        fail_connection(context->errstr);
    }
    return context;
}

bool needs_reopen(const redisContext& context) noexcept {
    if (context.err != 0) return true;
    const bool unsent_bytes = context.obuf != nullptr && context.obuf[0] != '\0';
    const bool unread_bytes = context.reader != nullptr && context.reader->len > context.reader->pos;
    if (unsent_bytes || unread_bytes) return true;
    pollfd socket{};
    socket.fd = context.fd;
    socket.events = POLLIN;
    // Any event on an idle connection (data, end of file, hang-up, error),
    // or a failing poll, means it cannot be trusted with a new command.
    return poll(&socket, 1, 0) != 0;
}

}  // namespace vesk
