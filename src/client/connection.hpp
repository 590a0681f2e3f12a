#pragma once

#include <hiredis/hiredis.h>
#include <sys/time.h>

#include <memory>
#include <string>

namespace vesk {

struct ContextDeleter {
    void operator()(redisContext* context) const noexcept { redisFree(context); }
};

// One blocking hiredis connection, closed when the pointer goes away.
using ContextPtr = std::unique_ptr<redisContext, ContextDeleter>;

// `timeout_ms` as hiredis takes it: whole seconds and the remaining
// microseconds, both truncated toward zero (so -1500 ms is -1 s, -500000 us).
timeval split_timeout(int timeout_ms) noexcept;

// Opens one blocking connection to host:port. The connect attempt is bounded
// by `timeout_ms`; when `timeout_ms` is positive, every later wait for a reply
// on the connection is bounded by it as well, so a silent server cannot hold
// a caller forever. Blocks the calling thread.
// Throws std::runtime_error "Redis Connection Failed: <reason>", where the
// reason is hiredis's error text or "Allocation failure".
ContextPtr open_connection(const std::string& host, int port, int timeout_ms);

// True when an idle connection must not carry the next command: hiredis has
// recorded an error on it, bytes of an earlier exchange are still buffered,
// or its socket is readable or failed while nobody waited on it (the server
// closed it, or sent something nobody asked for). Never blocks.
bool needs_reopen(const redisContext& context) noexcept;

}  // namespace vesk
