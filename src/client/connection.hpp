#pragma once

#include <hiredis/hiredis.h>
#include <sys/time.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "tls.hpp"

namespace vesk {

struct ContextDeleter {
    void operator()(redisContext* context) const noexcept { redisFree(context); }
};

// One blocking hiredis connection, closed when the pointer goes away.
using ContextPtr = std::unique_ptr<redisContext, ContextDeleter>;

// Where and how every connection of a client is opened.
struct ConnectionSettings {
    std::string host = "127.0.0.1";
    int port = 6379;
    std::string unix_socket_path;  // used instead of host and port when not empty
    // Bounds each connect; 0 is a zero wait, and values of -1000 or below are
    // no bound at all (hiredis's reading of a negative time value).
    int connect_timeout_ms = 200;
    // Bounds each wait for a reply; 0 or less is no bound.
    int reply_timeout_ms = 200;
    std::string username;           // ACL user; empty for the default user
    std::optional<std::string> password;
    int db = 0;                     // SELECT when not 0
    std::string client_name;        // CLIENT SETNAME when not empty
    std::shared_ptr<const TlsContext> tls;  // TLS on every connection when set
    // Set-up commands (AUTH, SELECT, CLIENT SETNAME) are always answered
    // before a connection is lent; when this is true and there is nothing to
    // set up, a PING must be answered instead, so that a server that accepts
    // and then refuses is found at once.
    bool confirm_on_open = false;
    // A connection given back less than this long ago is lent without
    // checking its socket for a close by the server (a system call per
    // command). A close in that short window then fails the next command,
    // which the retry policy sends again on a reopened connection.
    std::chrono::microseconds trust_idle_connection_for{0};
};

// `timeout_ms` as hiredis takes it: whole seconds and the remaining
// microseconds, both truncated toward zero (so -1500 ms is -1 s, -500000 us).
timeval split_timeout(int timeout_ms) noexcept;

// Opens and sets up one blocking connection. Blocks the calling thread for
// the connect (bounded by connect_timeout_ms), the TLS handshake and the
// set-up replies (bounded by reply_timeout_ms). Throws vesk::Error:
// "Redis Connection Failed: <reason>" (retryable) when the connection cannot
// be made or the server refuses it, "Redis authentication failed: <server
// text>" when the credentials are refused, "Redis connection set-up failed:
// <server text>" when SELECT or CLIENT SETNAME is refused (neither retryable);
// throws Interrupted when the caller asks to stop during the set-up.
ContextPtr open_connection(const ConnectionSettings& settings);

// True when an idle connection must not carry the next command: hiredis has
// recorded an error on it, bytes of an earlier exchange are still buffered,
// or (when `check_socket`) its socket is readable or failed while nobody
// waited on it (the server closed it, or sent something nobody asked for).
// Never blocks; checking the socket costs a system call.
bool needs_reopen(const redisContext& context, bool check_socket = true) noexcept;

// Records `reason` as the connection's error, so that it is reopened before
// its next use; nothing is sent.
void mark_broken(redisContext& context, const char* reason) noexcept;

// Closes this process's copy of the socket without sending anything and
// marks the connection broken. For connections inherited across fork().
void abandon_socket(redisContext& context) noexcept;

}  // namespace vesk
