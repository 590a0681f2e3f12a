#pragma once

#include <hiredis/hiredis.h>
#include <sys/time.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tls.hpp"

namespace vesk {

struct ContextDeleter {
    void operator()(redisContext* context) const noexcept { redisFree(context); }
};

// A hiredis context, freed (and its socket closed) when the pointer goes away.
using ContextPtr = std::unique_ptr<redisContext, ContextDeleter>;

// One open connection to a server: a hiredis context, which holds the
// socket, the buffer of formatted commands and the reply reader, and, for
// TLS, the session over that socket. hiredis does the socket I/O of a plain
// connection; a TLS connection's bytes go through the session instead (see
// exchange). Destruction sends a TLS close_notify on a connection without a
// recorded error, then frees the session and closes the socket. Not
// thread-safe: one user at a time (a pool's lease).
class Connection {
public:
    // `tls` is null for a plain connection; `send_timeout_ms` bounds each
    // flush of a TLS connection (0 or less: no bound).
    Connection(ContextPtr context, TlsSession tls, int send_timeout_ms) noexcept;
    ~Connection();

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    redisContext& context() noexcept { return *context_; }
    const redisContext& context() const noexcept { return *context_; }
    // The TLS session, or null for a plain connection.
    ssl_st* tls() const noexcept { return tls_.get(); }
    int send_timeout_ms() const noexcept { return send_timeout_ms_; }

    // Set when a read failed because the server refused this client's
    // certificate (under TLS 1.3 that refusal follows the handshake).
    bool certificate_refused() const noexcept { return certificate_refused_; }
    void note_certificate_refused() noexcept { certificate_refused_ = true; }

    // For a connection inherited across fork(): drops the TLS session and
    // closes this process's copy of the socket, sending nothing on it, and
    // marks the connection broken.
    void abandon() noexcept;

private:
    ContextPtr context_;
    TlsSession tls_;  // freed before the context closes the socket
    int send_timeout_ms_;
    bool certificate_refused_ = false;
};

using ConnectionPtr = std::unique_ptr<Connection>;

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
    // TLS on every connection when set; its handshake counts against the
    // connect's bound (connect_timeout_ms, when positive).
    std::shared_ptr<const TlsContext> tls;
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

// Opens and sets up one connection. Blocks the calling thread for the
// connect and the TLS handshake (together bounded by connect_timeout_ms) and
// the set-up replies (bounded by reply_timeout_ms). Throws vesk::Error:
// "Redis Connection Failed: <reason>" (retryable) when the connection cannot
// be made or the server refuses it, "Redis authentication failed: <server
// text>" when the credentials are refused, "Redis connection set-up failed:
// <server text>" when SELECT or CLIENT SETNAME is refused, the handshake's
// certificate failures (see TlsContext::handshake; none of these retryable);
// throws Interrupted when the caller asks to stop during the handshake or
// the set-up.
ConnectionPtr open_connection(const ConnectionSettings& settings);

// The commands that set a new connection up, in order: AUTH, SELECT and
// CLIENT SETNAME as the settings ask, or PING alone when confirm_on_open and
// nothing else is to be set up.
std::vector<std::vector<std::string>> set_up_commands(const ConnectionSettings& settings);

// Throws, as open_connection does, when `reply` (the answer to set-up
// command `command`) refuses it; returns otherwise.
void check_set_up_reply(const std::vector<std::string>& command, const redisReply& reply);

// True when an idle connection must not carry the next command: an error is
// recorded on it, bytes of an earlier exchange are still buffered, or (when
// `check_socket`, and always when its TLS session buffers received bytes)
// its socket or session shows that the server closed it, or sent something
// nobody asked for, while nobody waited on it. What a TLS server sends
// unasked without data (session tickets, key updates) is taken in here and
// leaves the connection usable. Never blocks; checking the socket costs a
// system call.
bool needs_reopen(Connection& connection, bool check_socket = true) noexcept;

// Records `reason` as the connection's error, so that it is reopened before
// its next use; nothing is sent.
void mark_broken(redisContext& context, const char* reason) noexcept;


}  // namespace vesk
