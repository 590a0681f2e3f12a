/*
 * Turns hiredis replies to script runs into integers or typed errors. Whether a server error may
 * be retried depends on the first word of its text. to_script_result takes a whole reply: errors
 * go to throw_error_reply, array elements through to_script_value, which hands strings to
 * parse_lenient_integer. No state is kept and no reply is freed, so the caller still owns what it
 * passes in.
 */
#include "reply.hpp"

#include <charconv>
#include <cstring>
#include <stdexcept>
#include <string>

#include "errors.hpp"

namespace vesk {

namespace {

bool is_space(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

[[noreturn]] void throw_error_reply(const redisReply& reply) {
    const std::string_view text(reply.str, reply.len);
    const bool not_run = refused_before_running(text);
    if (text.find("NOSCRIPT") != std::string_view::npos) {
        // Only the server's own NOSCRIPT answer proves that nothing ran; a
        // script's error that merely mentions the word is the script's answer.
        throw Error(not_run ? ErrorKind::no_script : ErrorKind::response, not_run, "NOSCRIPT");
    }
    throw Error(ErrorKind::response, not_run, "Lua error: " + std::string(text));
}

// Without a space, find gives npos and substr returns the whole text. Comparing whole words keeps
// an answer such as "BUSYGROUP ..." from passing as BUSY.
std::string_view first_word(std::string_view text) noexcept { return text.substr(0, text.find(' ')); }

}  // namespace

bool refused_before_running(std::string_view error_text) noexcept {
    static constexpr std::string_view not_run[] = {"NOSCRIPT", "BUSY", "LOADING", "MASTERDOWN", "TRYAGAIN",
                                                   "CLUSTERDOWN"};
    const std::string_view word = first_word(error_text);
    for (std::string_view code : not_run) {
        if (word == code) return true;
    }
    return false;
}

bool cannot_serve_now(std::string_view error_text) noexcept {
    const std::string_view word = first_word(error_text);
    return word == "CLUSTERDOWN" || word == "TRYAGAIN" || word == "MASTERDOWN";
}

ErrorKind error_reply_kind(std::string_view error_text) noexcept {
    return cannot_serve_now(error_text) ? ErrorKind::cluster_down : ErrorKind::response;
}

bool is_no_script_reply(const redisReply& reply) noexcept {
    return reply.type == REDIS_REPLY_ERROR && first_word(std::string_view(reply.str, reply.len)) == "NOSCRIPT";
}

long long parse_lenient_integer(std::string_view text) noexcept {
    std::size_t i = 0;
    while (i < text.size() && is_space(text[i])) ++i;
    const std::size_t sign = i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    // Past this check text[i] is a digit, so text[sign] below is in range too. A sign without a
    // digit right after it, as in "- 5", gives 0.
    if (i == text.size() || !is_digit(text[i])) return 0;
    // from_chars takes a leading '-' but not a '+'.
    const char* first = text.data() + (text[sign] == '-' ? sign : i);
    long long value = 0;
    const auto [end, status] = std::from_chars(first, text.data() + text.size(), value);
    (void)end;
    // A value too large for long long comes back as result_out_of_range and becomes 0. For " +42x"
    // the parse starts at the 4, stops at the x and gives 42; for "-7" it starts at the minus.
    return status == std::errc() ? value : 0;
}

long long to_script_value(const redisReply& element) noexcept {
    switch (element.type) {
        case REDIS_REPLY_INTEGER:
            return element.integer;
        case REDIS_REPLY_STRING:
            // Read as a NUL-terminated text, as scripts return digits.
            return element.str ? parse_lenient_integer(std::string_view(element.str)) : 0;
        default:
            return 0;
    }
}

std::vector<long long> to_script_result(const redisReply& reply) {
    switch (reply.type) {
        case REDIS_REPLY_ERROR:
            // Does not return, so control cannot fall through into the integer case.
            throw_error_reply(reply);
        case REDIS_REPLY_INTEGER:
            return {reply.integer};
        case REDIS_REPLY_ARRAY: {
            std::vector<long long> result;
            result.reserve(reply.elements);
            // Nil and nested arrays become 0 rather than being dropped, so positions in the result
            // match those in the reply.
            for (std::size_t i = 0; i < reply.elements; ++i) result.push_back(to_script_value(*reply.element[i]));
            return result;
        }
        default:
            throw Error(ErrorKind::response, false, "Unexpected reply type");
    }
}

}  // namespace vesk
