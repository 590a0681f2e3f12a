/*
 * Turns a rate-limit policy and one request into the keys and arguments of a script call, and
 * turns the script's flat list of integers back into a per-limit outcome. Building goes through
 * the unhashed form first, whose keys are then hashed. Both reply readers share one parser, which
 * rejects a list of the wrong shape by returning nothing. Keys, arguments and reply blocks all
 * follow the order of the policy's limits, so an index means the same limit throughout.
 */
#include "policy_call.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "key_hashing.hpp"

namespace vesk {

namespace {

constexpr std::size_t reply_head = 3;       // allowed, denied_by, now
constexpr std::size_t reply_per_limit = 5;  // allowed, quota, remaining, reset_after, retry_after

std::string decimal(long long value) {
    // The longest 64-bit value, -9223372036854775808, takes 20 characters, so the conversion
    // always fits and its error code needs no check.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof(digits), value).ptr;
    return std::string(digits, end);
}

std::string joined(std::string_view first, std::string_view second, std::string_view third = {}) {
    std::string text;
    text.reserve(first.size() + second.size() + third.size());
    text.append(first).append(second).append(third);
    return text;
}

// Each entry is one byte run through eight steps of the reflected CRC-32. Byte 128 shifts down to
// 1 in seven steps, and the eighth makes its entry 0xEDB88320.
std::array<std::uint32_t, 256> crc32_table() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t byte = 0; byte < 256; ++byte) {
        std::uint32_t crc = byte;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1U) != 0 ? (crc >> 1) ^ 0xEDB88320U : crc >> 1;
        table[byte] = crc;
    }
    return table;
}

}  // namespace

// The standard CRC-32, so "123456789" gives 0xCBF43926. Its value feeds a script argument, so
// changing it would shift the offsets of existing identities.
std::uint32_t crc32(std::string_view data) noexcept {
    static const std::array<std::uint32_t, 256> table = crc32_table();
    std::uint32_t crc = 0xFFFFFFFFU;
    for (const char c : data) crc = table[(crc ^ static_cast<unsigned char>(c)) & 0xFFU] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFU;
}

// Key order is positional: one per limit, then the generation key, then the remembered request's
// key. A remembered call carries both extra keys, a reset without remembering only the generation.
ScriptCall policy_call_unhashed(const PolicyLayout& policy, const PolicyRequest& request) {
    ScriptCall call;
    const bool generation = request.remember || request.operation == PolicyOperation::reset;
    call.keys.reserve(policy.limits.size() + 2);
    for (const LimitLayout& limit : policy.limits) call.keys.push_back(joined(request.identity, limit.key_suffix));
    if (generation) call.keys.push_back(joined(request.identity, policy.generation_suffix));
    if (request.remember) call.keys.push_back(joined(request.identity, policy.request_infix, request.request));

    call.args.reserve(3 + policy.limits.size() * 4 + 2);
    call.args.push_back(decimal(request.now_us));
    call.args.push_back(decimal(static_cast<int>(request.operation)));
    call.args.push_back(decimal(request.cost));
    for (const LimitLayout& limit : policy.limits) {
        for (std::size_t i = 0; i < limit.params.size(); ++i) {
            long long value = limit.params[i];
            // The third parameter is replaced by a stable offset below the second: a CRC of
            // 3421780262 with a second parameter of 60000000 gives 1780262. Requiring a positive
            // second parameter avoids a division by zero and a negative value turning into a huge
            // unsigned one.
            if (limit.offset_by_identity && i == 2 && limit.params[1] > 0) {
                value = static_cast<long long>(crc32(request.identity) % static_cast<unsigned long long>(limit.params[1]));
            }
            call.args.push_back(decimal(value));
        }
    }
    // Only a lease or a remembered hit needs the request id.
    if (!request.request.empty()) {
        call.args.emplace_back(request.request);
        if (request.remember) call.args.push_back(decimal(policy.remember_us));
    }
    return call;
}

ScriptCall policy_call(const PolicyLayout& policy, const PolicyRequest& request, std::string_view key_prefix) {
    ScriptCall call = policy_call_unhashed(policy, request);
    // The tag comes from the plain identity, and the same one goes with every key of the call.
    call.keys = hashed_keys(key_prefix, call.keys, hash_tag_of(request.identity));
    return call;
}

// `denied_by` counts from 1, with 0 for no denial, hence the subtraction. Otherwise the limit with
// the least remaining decides, the earliest on a tie: 5, 2, 2 gives index 1.
std::size_t PolicyOutcome::deciding() const noexcept {
    if (denied_by != 0) return denied_by - 1;
    std::size_t least = 0;
    for (std::size_t i = 1; i < limits.size(); ++i) {
        if (limits[i].remaining < limits[least].remaining) least = i;
    }
    return least;
}

// Takes the longest wait among the denied limits, as a shorter one would leave another still
// refusing: 200 and 900 give 900. When no limit is marked denied, the one `denied_by` names
// supplies the wait.
long long PolicyOutcome::retry_after_us() const noexcept {
    if (denied_by == 0) return 0;
    bool any_denied = false;
    long long longest = 0;
    for (const LimitOutcome& limit : limits) {
        if (limit.allowed) continue;
        any_denied = true;
        longest = std::max(longest, limit.retry_after_us);
    }
    return any_denied ? longest : limits[denied_by - 1].retry_after_us;
}

namespace {

// The verdict in `size` integers, read by `value(index)`.
template <class Value>
std::optional<PolicyOutcome> read_verdict(std::size_t size, std::size_t limit_count, Value value) {
    // The exact size is checked before any value is read, which keeps every index below in range;
    // two limits need 3 + 5 * 2 = 13 integers.
    if (size != reply_head + reply_per_limit * limit_count) return std::nullopt;
    const long long denied_by = value(1);
    // Bounding this here is what lets the outcome's methods index `limits` with `denied_by - 1`.
    // The negative test must come first, before the cast to unsigned.
    if (denied_by < 0 || static_cast<unsigned long long>(denied_by) > limit_count) return std::nullopt;
    PolicyOutcome outcome;
    outcome.allowed = value(0) == 1;
    outcome.denied_by = static_cast<std::size_t>(denied_by);
    outcome.limits.reserve(limit_count);
    for (std::size_t i = 0; i < limit_count; ++i) {
        // The second limit's block starts at 3 + 5 * 1 = 8.
        const std::size_t base = reply_head + reply_per_limit * i;
        outcome.limits.push_back(
            LimitOutcome{value(base) == 1, value(base + 1), value(base + 2), value(base + 3), value(base + 4)});
    }
    return outcome;
}

}  // namespace

std::optional<PolicyOutcome> read_policy_reply(const redisReply& reply, std::size_t limit_count) {
    if (reply.type != REDIS_REPLY_ARRAY) return std::nullopt;
    for (std::size_t i = 0; i < reply.elements; ++i) {
        // Types are checked up front because the parser reads the `integer` field of each element
        // without looking at its type.
        if (reply.element[i]->type != REDIS_REPLY_INTEGER) return std::nullopt;
    }
    return read_verdict(reply.elements, limit_count, [&](std::size_t index) { return reply.element[index]->integer; });
}

std::optional<PolicyOutcome> read_policy_values(const std::vector<long long>& values, std::size_t limit_count) {
    return read_verdict(values.size(), limit_count, [&](std::size_t index) { return values[index]; });
}

}  // namespace vesk
