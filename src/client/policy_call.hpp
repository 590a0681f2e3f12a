#pragma once

// One rate-limit policy's script calls, built and read without Python: the
// keys and arguments of each operation, and the verdict in its reply. The
// script's ARGV layout: now (0 for the server's clock), operation, cost, each
// limit's parameters in order, then the request id (a lease or a remembered
// hit's id) and, for a remembered hit, how long to remember it.

#include <hiredis/hiredis.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "script_runner.hpp"

namespace vesk {

enum class PolicyOperation : int { hit = 1, peek = 2, reset = 3, refund = 4 };

// One limit of a policy: where its state lives among an identity's keys, and
// the parameters its algorithm takes.
struct LimitLayout {
    std::string key_suffix;
    std::vector<long long> params;
    // A fixed window spread over time: its third parameter is the identity's
    // CRC-32 modulo the window (the second parameter).
    bool offset_by_identity = false;
    // The algorithm's code (vesk.limits: 1 fixed window ... 6 concurrency), for
    // the in-process engine; the script call does not need it.
    int code = 0;
};

// What every call of one policy shares.
struct PolicyLayout {
    std::vector<LimitLayout> limits;
    // After the identity: where a remembered decision lives (the request id
    // follows), and the generation that a reset moves on.
    std::string request_infix;
    std::string generation_suffix;
    long long remember_us = 0;
};

struct PolicyRequest {
    PolicyOperation operation = PolicyOperation::hit;
    std::string_view identity;
    long long cost = 1;
    std::string_view request;  // lease or request id; empty for none
    bool remember = false;     // a hit whose decision is remembered under `request`
    long long now_us = 0;      // 0: the server's clock
};

// The call as the server receives it: keys named by `key_prefix`, the
// identity's hash tag and their digests.
ScriptCall policy_call(const PolicyLayout& policy, const PolicyRequest& request, std::string_view key_prefix);

// The same keys before hashing, and the arguments, for tests and tools.
ScriptCall policy_call_unhashed(const PolicyLayout& policy, const PolicyRequest& request);

// One limit's answer: its quota, what is left, and microseconds until it is
// empty again and until a denied request would be admitted.
struct LimitOutcome {
    bool allowed = false;
    long long quota = 0;
    long long remaining = 0;
    long long reset_after_us = 0;
    long long retry_after_us = 0;
};

struct PolicyOutcome {
    bool allowed = false;
    std::size_t denied_by = 0;  // 1-based index of the denying limit; 0 when none denied
    std::vector<LimitOutcome> limits;

    // The limit the decision describes: the one that denied, or for an
    // admitted request the first with the least left.
    std::size_t deciding() const noexcept;
    // The wait after which the request would pass every limit that denied it.
    long long retry_after_us() const noexcept;
};

// The verdict in the script's reply for a policy of `limit_count` limits;
// nothing when the reply is not one (wrong shape, a non-integer element, a
// denying limit out of range).
std::optional<PolicyOutcome> read_policy_reply(const redisReply& reply, std::size_t limit_count);

// The same verdict from the reply's integers (as the in-process engine gives them).
std::optional<PolicyOutcome> read_policy_values(const std::vector<long long>& values, std::size_t limit_count);

// CRC-32 (IEEE, as zlib computes it).
std::uint32_t crc32(std::string_view data) noexcept;

}  // namespace vesk
