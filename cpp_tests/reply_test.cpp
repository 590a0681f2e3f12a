// Conversion of EVALSHA replies into script results, on replies built by hand
// the way hiredis lays them out (strings NUL-terminated after `len` bytes).

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "reply.hpp"
#include "reply_builder.hpp"

namespace {

using vesk_test::ReplyBuilder;

// The last values a long long can hold. One step past either is expected to parse as 0, not to
// stick at the edge.
constexpr long long int64_max = std::numeric_limits<long long>::max();
constexpr long long int64_min = std::numeric_limits<long long>::min();

// Turns the outcome into text, so that one comparison checks both that the conversion threw and
// what it said. A reply that converts gives the marker at the end, which no test expects; an
// exception not derived from std::runtime_error passes through and fails the test.
std::string failure_of(const redisReply& reply) {
    try {
        vesk::to_script_result(reply);
    } catch (const std::runtime_error& failure) {
        return failure.what();
    }
    return "<no exception>";
}

// Test names carry the texts, escaped, so that they are readable and stable.
std::string escaped(const std::string& text) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out = "\"";
    // Taken as unsigned: where char is signed, a byte from 0x80 up would be negative and the shift
    // below would index before the start of digits.
    for (unsigned char c : text) {
        // The quote and the backslash are escaped as well, so a quote inside the text cannot be
        // taken for its end. A tab, 0x09, comes out as \x09: the high four bits pick the first
        // digit, the low four the second.
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += digits[c >> 4];
            out += digits[c & 0x0f];
        }
    }
    return out + '"';
}

// -- parse_lenient_integer ---------------------------------------------------

struct LenientCase {
    std::string text;
    long long expected;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it the
// struct would be dumped as raw bytes, which include the string's pointer and so can differ from
// run to run.
void PrintTo(const LenientCase& value, std::ostream* out) { *out << escaped(value.text); }

class LenientInteger : public ::testing::TestWithParam<LenientCase> {};

TEST_P(LenientInteger, ParsesLikeTheTable) {
    EXPECT_EQ(vesk::parse_lenient_integer(GetParam().text), GetParam().expected) << escaped(GetParam().text);
}

// The row with an embedded NUL splits its literal because "\042" would be read as one octal
// escape, and passes the length 3 because a plain C string would end at the NUL. Overflow is
// judged on the whole run of digits, so junk after it does not rescue the value, while the row
// with many leading zeros shows that the limit is on the value and not on the digit count.
INSTANTIATE_TEST_SUITE_P(
    Texts, LenientInteger,
    ::testing::Values(
        LenientCase{"42", 42}, LenientCase{"0", 0}, LenientCase{"007", 7}, LenientCase{"-7", -7},
        LenientCase{"+7", 7}, LenientCase{" 42", 42}, LenientCase{"\t\n\v\f\r 42", 42},
        LenientCase{"42abc", 42}, LenientCase{"12 34", 12}, LenientCase{"1e5", 1}, LenientCase{"0x1A", 0},
        LenientCase{"3.9", 3}, LenientCase{"-0", 0},
        // No digit where one must be.
        LenientCase{"", 0}, LenientCase{"   ", 0}, LenientCase{"abc", 0}, LenientCase{"+", 0},
        LenientCase{"-", 0}, LenientCase{"+-5", 0}, LenientCase{"-+5", 0}, LenientCase{"- 5", 0},
        LenientCase{"x42", 0}, LenientCase{std::string("\0" "42", 3), 0},
        // The 64-bit edges and just past them.
        LenientCase{"9223372036854775807", int64_max}, LenientCase{"-9223372036854775808", int64_min},
        LenientCase{"+9223372036854775807", int64_max}, LenientCase{"9223372036854775808", 0},
        LenientCase{"+9223372036854775808", 0}, LenientCase{"-9223372036854775809", 0},
        LenientCase{"9223372036854775808junk", 0}, LenientCase{"1234567890123456789012345", 0},
        LenientCase{"00000000000000000000000000042", 42}));

TEST(LenientIntegerView, StopsAtTheEndOfTheView) {
    const std::string text = "123456";
    // The view ends without a NUL and the next byte is '4', so a parser that ran on to the
    // terminator would return 123456.
    EXPECT_EQ(vesk::parse_lenient_integer(std::string_view(text.data(), 3)), 123);
    EXPECT_EQ(vesk::parse_lenient_integer(std::string_view(text.data(), 0)), 0);
    const std::string signed_text = "-9";
    // Only the '-' is in view. Reading one byte further would find the 9 and give -9.
    EXPECT_EQ(vesk::parse_lenient_integer(std::string_view(signed_text.data(), 1)), 0);
}

// -- to_script_value -----------------------------------------------------------

TEST(ScriptValue, IntegerAndBulkCountOtherTypesAreZero) {
    ReplyBuilder make;
    EXPECT_EQ(vesk::to_script_value(*make.integer(-3)), -3);
    EXPECT_EQ(vesk::to_script_value(*make.integer(int64_min)), int64_min);
    // Bulk text goes by the lenient rules: the space is skipped, the plus accepted, and parsing
    // stops at the space after 15.
    EXPECT_EQ(vesk::to_script_value(*make.bulk(" +15 apples")), 15);
    // Digits in anything but a bulk string do not count.
    EXPECT_EQ(vesk::to_script_value(*make.status("5")), 0);
    EXPECT_EQ(vesk::to_script_value(*make.error("5")), 0);
    EXPECT_EQ(vesk::to_script_value(*make.nil()), 0);
    // An array is not unwrapped, even when it holds a single integer.
    EXPECT_EQ(vesk::to_script_value(*make.array({make.integer(5)})), 0);
}

// -- to_script_result ----------------------------------------------------------

TEST(ScriptResult, IntegerReplyIsOneValue) {
    ReplyBuilder make;
    // The braces make a vector holding the one value 5; parentheses would make five zeros.
    EXPECT_EQ(vesk::to_script_result(*make.integer(5)), std::vector<long long>{5});
    EXPECT_EQ(vesk::to_script_result(*make.integer(int64_max)), std::vector<long long>{int64_max});
    EXPECT_EQ(vesk::to_script_result(*make.integer(int64_min)), std::vector<long long>{int64_min});
}

TEST(ScriptResult, EmptyArrayIsEmpty) {
    ReplyBuilder make;
    // The builder gives an empty array a null element pointer, so the conversion has to go by the
    // count and must not read through the pointer.
    EXPECT_TRUE(vesk::to_script_result(*make.array({})).empty());
}

TEST(ScriptResult, ArrayGivesOneValuePerElementInOrder) {
    ReplyBuilder make;
    // The nil and the text without digits keep their places as 0. Dropping them would shift later
    // values away from the positions the script returned them in.
    const redisReply* mixed = make.array({make.integer(1), make.bulk("2"), make.nil(), make.bulk("x")});
    // The expected vector is in parentheses because the preprocessor would otherwise split the
    // macro's arguments at the commas inside the braces.
    EXPECT_EQ(vesk::to_script_result(*mixed), (std::vector<long long>{1, 2, 0, 0}));

    const redisReply* lenient = make.array({make.bulk(" 42"), make.bulk("+7"), make.bulk("42abc"), make.bulk(""),
                                            make.bulk("abc"), make.bulk("1234567890123456789012345")});
    EXPECT_EQ(vesk::to_script_result(*lenient), (std::vector<long long>{42, 7, 42, 0, 0, 0}));

    // Nested arrays are not flattened: the one holding 9 takes a single place, as 0. An error
    // inside an array also counts as 0 and does not throw, unlike an error that is the whole
    // reply. The closing -1 shows that conversion carries on past all of them.
    const redisReply* not_values =
        make.array({make.array({make.integer(9)}), make.array({}), make.status("9"), make.error("ERR 9"),
                    make.integer(-1)});
    EXPECT_EQ(vesk::to_script_result(*not_values), (std::vector<long long>{0, 0, 0, 0, -1}));

    // The smallest value still fits when it arrives as text, while the text one above the largest
    // becomes 0.
    const redisReply* edges = make.array({make.integer(int64_max), make.integer(int64_min),
                                          make.bulk("-9223372036854775808"), make.bulk("9223372036854775808")});
    EXPECT_EQ(vesk::to_script_result(*edges), (std::vector<long long>{int64_max, int64_min, int64_min, 0}));
}

// The lenient reading applies to array elements only. A bulk "5" or a nil that is the whole reply
// throws, although inside an array they would count as 5 and 0.
TEST(ScriptResult, NonArrayNonIntegerRepliesAreUnexpected) {
    ReplyBuilder make;
    EXPECT_EQ(failure_of(*make.status("OK")), "Unexpected reply type");
    EXPECT_EQ(failure_of(*make.status("5")), "Unexpected reply type");
    EXPECT_EQ(failure_of(*make.bulk("5")), "Unexpected reply type");
    EXPECT_EQ(failure_of(*make.nil()), "Unexpected reply type");
}

struct ErrorCase {
    std::string server_text;
    std::string expected_failure;
};

void PrintTo(const ErrorCase& value, std::ostream* out) { *out << escaped(value.server_text); }

class ScriptErrorReply : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ScriptErrorReply, BecomesNoscriptOrLuaError) {
    ReplyBuilder make;
    // The message must match in full, so a lost prefix or a shortened server text fails here.
    EXPECT_EQ(failure_of(*make.error(GetParam().server_text)), GetParam().expected_failure);
}

// NOSCRIPT is matched anywhere in the text and by exact case, and the failure is then that bare
// word with the rest dropped. Other texts are kept whole behind the "Lua error: " prefix, which
// stands alone, with its trailing space, when the server text is empty.
INSTANTIATE_TEST_SUITE_P(
    ServerTexts, ScriptErrorReply,
    ::testing::Values(ErrorCase{"NOSCRIPT No matching script. Please use EVAL.", "NOSCRIPT"},
                      ErrorCase{"ERR something NOSCRIPT inside", "NOSCRIPT"},
                      ErrorCase{"NOSCRIPT", "NOSCRIPT"},
                      ErrorCase{"ERR noscript lower", "Lua error: ERR noscript lower"},
                      ErrorCase{"ERR NOSCRIPt nearly", "Lua error: ERR NOSCRIPt nearly"},
                      ErrorCase{"ERR x", "Lua error: ERR x"},
                      ErrorCase{"", "Lua error: "},
                      ErrorCase{"WRONGTYPE Operation against a key holding the wrong kind of value",
                                "Lua error: WRONGTYPE Operation against a key holding the wrong kind of value"}));

// -- error_reply_kind ----------------------------------------------------------

struct KindCase {
    std::string server_text;
    vesk::ErrorKind expected;
};

void PrintTo(const KindCase& value, std::ostream* out) { *out << escaped(value.server_text); }

class ErrorReplyKind : public ::testing::TestWithParam<KindCase> {};

// Only the deployment's "not now" answers are cluster_down, and each of them
// was refused before running, so retrying it is sound.
TEST_P(ErrorReplyKind, NamesTheDeploymentsNotNowAnswers) {
    const std::string& text = GetParam().server_text;
    EXPECT_EQ(vesk::error_reply_kind(text), GetParam().expected) << escaped(text);
    // Checked in one direction only: for a text of kind response, nothing is claimed about whether
    // the command ran.
    if (GetParam().expected == vesk::ErrorKind::cluster_down) {
        EXPECT_TRUE(vesk::refused_before_running(text)) << escaped(text);
    }
}

// The code must be the whole first word, in capitals. CLUSTERDOWN alone counts, but CLUSTERDOWNS
// does not, nor does the word after ERR, where a script's own message could have put it. This is
// stricter than the NOSCRIPT match, which accepts the word at any position.
INSTANTIATE_TEST_SUITE_P(
    ServerTexts, ErrorReplyKind,
    ::testing::Values(KindCase{"CLUSTERDOWN The cluster is down", vesk::ErrorKind::cluster_down},
                      KindCase{"CLUSTERDOWN Hash slot not served", vesk::ErrorKind::cluster_down},
                      KindCase{"TRYAGAIN Multiple keys request during rehashing of slot", vesk::ErrorKind::cluster_down},
                      KindCase{"MASTERDOWN Link with MASTER is down", vesk::ErrorKind::cluster_down},
                      KindCase{"CLUSTERDOWN", vesk::ErrorKind::cluster_down},
                      KindCase{"BUSY Redis is busy running a script.", vesk::ErrorKind::response},
                      KindCase{"LOADING Redis is loading the dataset in memory", vesk::ErrorKind::response},
                      KindCase{"ERR CLUSTERDOWN in a script's words", vesk::ErrorKind::response},
                      KindCase{"CLUSTERDOWNS nearly", vesk::ErrorKind::response},
                      KindCase{"clusterdown lower", vesk::ErrorKind::response},
                      KindCase{"READONLY You can't write against a read only replica.", vesk::ErrorKind::response},
                      KindCase{"", vesk::ErrorKind::response}));

}  // namespace
