#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors.hpp"
#include "redis_client.hpp"
#include "reply.hpp"

namespace vesk {

// A Lua script: its SHA1 digest and its text, viewed where they lie; they
// must outlive every call that uses them.
struct ScriptSource {
    std::string_view sha;
    std::string_view text;
};

// A script's digest and text, owned, for calls that outlive their caller.
struct OwnedScript {
    std::string sha;
    std::string text;
    ScriptSource source() const noexcept { return ScriptSource{sha, text}; }
};

// One run of a script: keys as the server sees them, and the arguments.
struct ScriptCall {
    std::vector<std::string> keys;
    std::vector<std::string> args;
};

// What one call of a batch gave: its reply, or the failure of that call alone.
struct CallOutcome {
    ReplyPtr reply;
    std::optional<Error> failure;
    // The server refused the call before running it (CLUSTERDOWN, TRYAGAIN,
    // BUSY..., READONLY where the topology finds a new primary): sending it
    // again cannot run it twice.
    bool refused = false;
};

// Runs `call` by digest (EVALSHA). When the server has lost the script, the
// script is loaded and run again on the same connection in one more round
// trip, without the retry policy's waits. Returns the reply, which is never
// an error reply: the server's error answer throws vesk::Error with the
// server's text (kind response, or no_script), and only answers given before
// the script ran are retried. Blocks; thread-safe.
ReplyPtr run_script(RedisClient& client, const ScriptSource& script, const ScriptCall& call);

// Runs every call on one leased connection: one write for all the commands,
// then every reply in order, and a reload for the calls that met NOSCRIPT
// (one more round trip). Each outcome belongs to its own call: a failing
// call fails alone, and when the connection breaks mid-batch the calls left
// without a reply fail with a connection or timeout error and the
// connection is reopened before its next use. Only a batch that could not
// be sent at all is retried, and so, under the retry policy's attempts and
// waits, are the calls the server refused before running them. On a cluster, the calls are grouped by the
// primary of their keys' slot (a call whose keys span slots fails alone,
// unsent), each group is one batch on its primary, and calls redirected
// meanwhile run again on their own. The calls' failures reach the topology
// as a failed attempt's do. The batch counts as one call (and a failure
// only when it throws); each group's attempt counts as one call for its
// server's breaker: failed when none of its calls was answered for want of
// the server. Blocks; thread-safe.
std::vector<CallOutcome> run_script_batch(RedisClient& client, const ScriptSource& script,
                                          const std::vector<ScriptCall>& calls);

// One call of a batch that mixes scripts; both must outlive the batch.
struct BatchCall {
    const ScriptSource* script;
    const ScriptCall* call;
};

// The same for calls of several scripts: each script the server lost is
// loaded once before its calls are sent again.
std::vector<CallOutcome> run_script_batch(RedisClient& client, const std::vector<BatchCall>& calls);

// What the blocking runs above and an event loop's engine both judge a
// script's replies by.

// The messages of a script run and a SCRIPT LOAD whose reply never came.
extern const char* const evalsha_no_reply;
extern const char* const load_no_reply;

// The failure an error reply to EVALSHA stands for, with the server's own
// text: no_script for NOSCRIPT, cluster_down for the answers of
// cannot_serve_now, response otherwise; retryable only when the server
// refused before running the script.
Error error_reply_failure(const redisReply& reply);

// The failure of a SCRIPT LOAD answered with an error (never retryable):
// "SCRIPT LOAD error: <server text>".
Error load_reply_failure(const redisReply& reply);

// Counts a reload of `sha` after NOSCRIPT and logs it.
void note_reload(RedisClient& client, std::string_view sha);

}  // namespace vesk
