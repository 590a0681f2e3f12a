/*
 * Flattens one EVALSHA into parallel arrays of pointers and lengths, with numbers written as
 * decimal text into a buffer the command owns.
 */
#include "evalsha_command.hpp"

#include <charconv>
#include <cstring>
#include <limits>

namespace vesk {

namespace {
// Longest decimal text of a 64-bit value: "-9223372036854775808".
constexpr std::size_t max_decimal_length = std::numeric_limits<long long>::digits10 + 2;
}  // namespace

EvalshaCommand::EvalshaCommand(const std::string& sha, const std::vector<std::string>& keys,
                               const std::vector<long long>& args)
    : decimals_((args.size() + 1) * max_decimal_length) {
    // The 3 covers the command name, the digest and the key count: 2 keys and 3 arguments make 8
    // elements.
    const std::size_t count = 3 + keys.size() + args.size();
    elements_.reserve(count);
    lengths_.reserve(count);
    append("EVALSHA", 7);
    append(sha.data(), sha.size());
    append_decimal(static_cast<long long>(keys.size()));
    for (const std::string& key : keys) append(key.data(), key.size());
    for (long long arg : args) append_decimal(arg);
}

void EvalshaCommand::append(const char* data, std::size_t length) {
    elements_.push_back(data);
    lengths_.push_back(length);
}

void EvalshaCommand::append_decimal(long long value) {
    // Texts are packed back to back without terminators. The buffer has room for the longest text
    // of each number, so to_chars cannot run out of space.
    char* first = decimals_.data() + decimals_used_;
    const auto result = std::to_chars(first, first + max_decimal_length, value);
    const auto length = static_cast<std::size_t>(result.ptr - first);
    decimals_used_ += length;
    append(first, length);
}

}  // namespace vesk
