#pragma once

#include <hiredis/hiredis.h>

#include <memory>
#include <string_view>
#include <vector>

#include "errors.hpp"

namespace vesk {

struct ReplyDeleter {
    void operator()(redisReply* reply) const noexcept { freeReplyObject(reply); }
};

// A reply owned from the moment hiredis hands it over; null for no reply.
using ReplyPtr = std::unique_ptr<redisReply, ReplyDeleter>;

// Takes ownership of what redisCommand / redisCommandArgv returned.
inline ReplyPtr adopt_reply(void* raw) noexcept { return ReplyPtr(static_cast<redisReply*>(raw)); }

// True for the server's error answers that are given before a command runs
// (NOSCRIPT, BUSY, LOADING, MASTERDOWN, TRYAGAIN, CLUSTERDOWN): sending the
// command again cannot run it twice.
bool refused_before_running(std::string_view error_text) noexcept;

// True for the server's answers that the deployment cannot serve a command
// now, given before it runs: CLUSTERDOWN (the cluster is down, or no primary
// serves the slot), TRYAGAIN (the slot is being moved), MASTERDOWN (a replica
// that lost its primary). BUSY and LOADING name one server's own passing
// state and are not among them.
bool cannot_serve_now(std::string_view error_text) noexcept;

// The kind of failure the server's error answer stands for: cluster_down
// for the answers of cannot_serve_now, response for any other.
ErrorKind error_reply_kind(std::string_view error_text) noexcept;

// True for the server's own answer that it does not hold a script: an error
// reply whose first word is NOSCRIPT.
bool is_no_script_reply(const redisReply& reply) noexcept;

// An EVALSHA reply as the script's integer results: an array gives one value
// per element, an integer reply a single value. Throws vesk::Error
// "NOSCRIPT" (an error reply that mentions it), "Lua error: <server text>"
// (any other error reply) or "Unexpected reply type"; only the answers of
// refused_before_running are retryable. `reply` is not null.
std::vector<long long> to_script_result(const redisReply& reply);

// The value of one array element: its integer, the leniently parsed integer
// of a string element, and 0 for anything else. Never throws.
long long to_script_value(const redisReply& element) noexcept;

// A base-10 integer after optional white space and sign; the digits end at
// the first non-digit. No digit, or a value outside 64 bits, gives 0.
long long parse_lenient_integer(std::string_view text) noexcept;

}  // namespace vesk
