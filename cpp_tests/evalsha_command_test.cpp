// The EVALSHA argument vector, byte for byte: what hiredis is asked to send.

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <hiredis/hiredis.h>

#include "evalsha_command.hpp"
#include "loop_engine.hpp"
#include "resp_command.hpp"

namespace {

using Args = std::vector<long long>;
using Keys = std::vector<std::string>;

const std::string digest = "e0e1f9fabfc9d4800c877a703b823ac0578ff8db";

// The elements as owned strings, each exactly `lengths()[i]` bytes.
std::vector<std::string> elements_of(vesk::EvalshaCommand& command) {
    std::vector<std::string> result;
    // Building each string from pointer and length keeps embedded NUL bytes, at which a plain C
    // string would be cut.
    for (int i = 0; i < command.size(); ++i) result.emplace_back(command.elements()[i], command.lengths()[i]);
    return result;
}

TEST(EvalshaCommand, NoKeysNoArgsIsThreeElements) {
    vesk::EvalshaCommand command(digest, {}, {});
    // The command name, the digest and the key count are present even when there is nothing else
    // to send.
    EXPECT_EQ(command.size(), 3);
    EXPECT_EQ(elements_of(command), (std::vector<std::string>{"EVALSHA", digest, "0"}));
}

TEST(EvalshaCommand, ArgsAreDecimalTexts) {
    vesk::EvalshaCommand command(digest, {}, {0, -5, 7, 1000000});
    EXPECT_EQ(elements_of(command), (std::vector<std::string>{"EVALSHA", digest, "0", "0", "-5", "7", "1000000"}));
}

TEST(EvalshaCommand, SixtyFourBitEdgesUseTheirFullWidth) {
    const long long min = std::numeric_limits<long long>::min();
    const long long max = std::numeric_limits<long long>::max();
    // The minimum is the longest decimal a long long can have, 19 digits and a sign. Placing it on
    // both sides of the maximum would expose a text that runs into its neighbour.
    vesk::EvalshaCommand command(digest, {}, {min, max, min});
    const std::vector<std::string> elements = elements_of(command);
    ASSERT_EQ(elements.size(), 6u);
    EXPECT_EQ(elements[3], "-9223372036854775808");
    EXPECT_EQ(elements[3].size(), 20u);
    EXPECT_EQ(elements[4], "9223372036854775807");
    EXPECT_EQ(elements[5], "-9223372036854775808");
}

TEST(EvalshaCommand, ManyWideArgsKeepDistinctTexts) {
    // Every decimal shares one buffer; each must keep its own bytes.
    Args args;
    std::vector<std::string> expected{"EVALSHA", digest, "0"};
    for (long long i = 0; i < 200; ++i) {
        // Even steps give 20-character values and odd ones short values such as -1 or -199, so the
        // texts start at uneven offsets in the shared buffer.
        const long long value = (i % 2 == 0) ? std::numeric_limits<long long>::min() + i : -i;
        args.push_back(value);
        expected.push_back(std::to_string(value));
    }
    vesk::EvalshaCommand command(digest, {}, args);
    // Read only after all 200 values are written, so a pointer left behind by a buffer that moved
    // would show up here.
    EXPECT_EQ(elements_of(command), expected);
}

TEST(EvalshaCommand, KeysAreReferencedByteForByte) {
    // Explicit lengths are needed for the two keys holding a NUL; without them the literals would
    // end at that byte. The empty key must still take up an element.
    const Keys keys{"with space", "quo\"te's", std::string("nul\0byte", 8), std::string("\0", 1), "",
                    "\xd0\xba\xd0\xbb\xd1\x8e\xd1\x87", "trailing\r\n"};
    vesk::EvalshaCommand command(digest, keys, {3});
    ASSERT_EQ(command.size(), 3 + 7 + 1);
    EXPECT_EQ(elements_of(command), (std::vector<std::string>{"EVALSHA", digest, "7", keys[0], keys[1], keys[2],
                                                              keys[3], keys[4], keys[5], keys[6], "3"}));
    // Three elements come before the keys, so element 5 is keys[2], whose NUL counts among its 8
    // bytes.
    EXPECT_EQ(command.lengths()[5], 8u);
    // Compares addresses, not text: the command points into the caller's strings, so the keys must
    // stay alive and unchanged as long as it is used.
    for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(command.elements()[3 + i], keys[i].data()) << i;
}

TEST(EvalshaCommand, KeyCountHasSeveralDigits) {
    const Keys keys(123, "k");
    vesk::EvalshaCommand command(digest, keys, {});
    // 3 leading elements + 123 keys = 126.
    EXPECT_EQ(command.size(), 126);
    EXPECT_EQ(std::string(command.elements()[2], command.lengths()[2]), "123");
}

TEST(EvalshaCommand, EmptyDigestIsAnEmptyElement) {
    const std::string empty;
    const Keys keys{"k"};  // referenced by the command, so it must outlive it
    // An empty digest must keep its place as a zero-length element; dropping it would shift the
    // key count into the digest's position.
    vesk::EvalshaCommand command(empty, keys, {1});
    EXPECT_EQ(elements_of(command), (std::vector<std::string>{"EVALSHA", "", "1", "k", "1"}));
    EXPECT_EQ(command.lengths()[1], 0u);
}

TEST(EvalshaCommand, DecimalsOutliveTheArgs) {
    std::unique_ptr<vesk::EvalshaCommand> command;
    {
        Args args{-42, 9000};
        command = std::make_unique<vesk::EvalshaCommand>(digest, Keys{}, args);
        // Overwrites the numbers before the vector is destroyed, so a command that still read from
        // it would give zeros instead of the expected texts. The temporary Keys is empty and
        // leaves no key to refer to.
        args.assign(args.size(), 0);
    }
    EXPECT_EQ(elements_of(*command), (std::vector<std::string>{"EVALSHA", digest, "0", "-42", "9000"}));
}

// The encoded text the asyncio engine writes, against hiredis's own encoding
// of the same elements.
std::string hiredis_encoding(const std::vector<std::string>& elements) {
    std::vector<const char*> argv;
    std::vector<std::size_t> lengths;
    for (const std::string& element : elements) {
        argv.push_back(element.data());
        lengths.push_back(element.size());
    }
    char* encoded = nullptr;
    // hiredis allocates the encoded buffer, so it is copied by length, as it may contain NUL
    // bytes, and then released with redisFreeCommand.
    const int length = redisFormatCommandArgv(&encoded, static_cast<int>(argv.size()), argv.data(), lengths.data());
    EXPECT_GT(length, 0);
    std::string text(encoded, static_cast<std::size_t>(length));
    redisFreeCommand(encoded);
    return text;
}

TEST(EvalshaText, IsWhatHiredisWouldEncodeForEveryCountAndLength) {
    // Argument lengths 0, 9, 10, 99 and 100 sit on both sides of where the length header gains a
    // digit. Element counts do the same: the first call has 3 elements, while the one with 12 keys
    // has 3 + 12 + 1 = 16. One argument holds NUL and CRLF, which must pass through unescaped
    // because RESP counts bytes.
    const std::vector<vesk::ScriptCall> calls = {
        {{}, {}},
        {{"rl:" + std::string(64, 'a')}, {"1000000000", "60000"}},
        {{"k"}, {"", std::string(9, '9'), std::string(10, 'x'), std::string(99, 'y'), std::string(100, 'z')}},
        {Keys(12, "key"), {std::string("a\0\r\nb", 5)}},
        {Keys(7, std::string(1000, 'q')), Keys(3, "-1")},
    };
    for (const vesk::ScriptCall& call : calls) {
        std::vector<std::string> elements{"EVALSHA", digest, std::to_string(call.keys.size())};
        // Keys go before arguments: the key count sent ahead of them is all that tells the server
        // where one group ends and the other begins.
        elements.insert(elements.end(), call.keys.begin(), call.keys.end());
        elements.insert(elements.end(), call.args.begin(), call.args.end());
        EXPECT_EQ(vesk::evalsha_command(digest, call), hiredis_encoding(elements))
            << call.keys.size() << " keys, " << call.args.size() << " args";
    }
}

TEST(EncodeCommand, AppendsWhatHiredisWouldEncode) {
    // Covers a one-element command, a 10000-byte element and an 11-element command with an empty
    // value, so both count and length headers vary in width.
    const std::vector<std::vector<std::string>> commands = {
        {"PING"},
        {"SCRIPT", "LOAD", std::string(10000, 'x')},
        {"SET", "", std::string("a\0\r\nb", 5), "1", "2", "3", "4", "5", "6", "7", "8"},
    };
    std::string all;
    std::string expected;
    for (const auto& command : commands) {
        // The views point into the strings of `command`, which outlive the call; the encoded bytes
        // are added to the end of `all`.
        vesk::encode_command(all, std::vector<std::string_view>(command.begin(), command.end()));
        expected += hiredis_encoding(command);
        // Compares the whole text so far after each command, so damage to an earlier command would
        // show as well as a wrong new one.
        EXPECT_EQ(all, expected) << command.front();
    }
}

}  // namespace
