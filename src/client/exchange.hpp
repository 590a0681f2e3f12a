#pragma once

#include <hiredis/hiredis.h>

#include <cstddef>
#include <string>

#include "connection.hpp"
#include "deadline.hpp"
#include "errors.hpp"
#include "reply.hpp"

namespace vesk {

// What came back for one command: a reply, or none because the connection
// failed, the wait ran out (`timed_out`), or the reply came but the reader
// could not parse it (`unreadable` holds the reader's reason: nesting deeper
// than it takes, a malformed reply). Whenever no reply came the connection is
// marked broken, so a late reply can never be read as the answer to a later
// command.
struct Received {
    ReplyPtr reply;
    bool timed_out = false;
    std::string unreadable;
};

// hiredis formats every command into the context's output buffer and parses
// every reply with the context's reader, whatever the connection. A plain
// connection's bytes move on its socket; a TLS connection's move through its
// session, over a non-blocking socket that is polled whenever the session
// needs it (renegotiation or TLS 1.3 messages may need a write in a read, or
// a read in a write).

// Queues one command (length-counted arguments) in the connection's output
// buffer; nothing is sent yet. Never blocks.
void append_command(Connection& connection, int argc, const char* const* argv, const std::size_t* lengths);

// Sends everything queued. Blocks while the socket takes the bytes: plain,
// bounded by the socket's send timeout; TLS, by the connection's send
// timeout. False when the connection failed or the bound passed (its error
// is recorded).
bool flush_commands(Connection& connection) noexcept;

// Reads the next reply, waiting at most until `deadline` in slices between
// which the calling thread's interrupt check runs. Throws Interrupted (after
// marking the connection broken) when the caller asks to stop.
Received receive_reply(Connection& connection, const Deadline& deadline);

// The failure of a command left without a reply. An unreadable reply shows
// that the server answered, so the command ran: with `unreadable_is_final`
// it is the reader's reason (kind response, not retryable). Anything else,
// and an unreadable reply without it, is `network_failure` (kind timeout or
// connection, retryable: the answer never came).
Error missing_reply_failure(const Received& received, const char* network_failure, bool unreadable_is_final);

// One command and its reply: append, flush, receive.
Received exchange(Connection& connection, int argc, const char** argv, const std::size_t* lengths,
                  const Deadline& deadline);

}  // namespace vesk
