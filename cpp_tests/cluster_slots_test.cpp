/*
 * Checks how keys map to cluster slots and how a client learns which node serves a slot. Slots
 * come from a CRC16 of the key or of its brace tag; nodes come from a CLUSTER SLOTS reply or from
 * the text of a MOVED or ASK error. Replies are built in memory, so no server is needed. Both
 * parsers also take the node that was asked, or its host, to fill in an endpoint the cluster
 * leaves out.
 */
#include <gtest/gtest.h>

#include "cluster_slots.hpp"
#include "errors.hpp"
#include "reply_builder.hpp"

namespace {

using vesk::key_slot;

TEST(KeySlot, MatchesTheKnownSlotsOfRedisCluster) {
    // The standard check value of CRC-16/XMODEM; a slot is this checksum modulo 16384.
    EXPECT_EQ(vesk::crc16_xmodem("123456789"), 0x31C3);
    EXPECT_EQ(key_slot("foo"), 12182);
    EXPECT_EQ(key_slot("{user1000}.following"), key_slot("{user1000}.followers"));
    EXPECT_EQ(key_slot("{user1000}.following"), key_slot("user1000"));
}

TEST(KeySlot, UsesTheFirstNonEmptyTagOnly) {
    // An empty tag "{}" hashes the whole key; only the first "{" counts.
    EXPECT_EQ(key_slot("foo{}{bar}"), vesk::crc16_xmodem("foo{}{bar}") % 16384);
    // The tag runs from the first opening brace to the first closing brace after it, so the second
    // opening brace belongs to the tag.
    EXPECT_EQ(key_slot("foo{{bar}}zap"), key_slot("{bar"));
    EXPECT_EQ(key_slot("foo{bar}{zap}"), key_slot("bar"));
    EXPECT_EQ(key_slot("no-closing{brace"), vesk::crc16_xmodem("no-closing{brace") % 16384);
}

TEST(CommonSlot, RefusesKeysOfSeveralSlots) {
    // No keys means no slot, which is not an error.
    EXPECT_FALSE(vesk::common_slot({}).has_value());
    EXPECT_EQ(vesk::common_slot({"{a}1", "{a}2"}), key_slot("a"));
    try {
        vesk::common_slot({"{a}1", "{b}2"});
        // FAIL records the failure and returns without throwing, so the handler below cannot
        // swallow it.
        FAIL() << "keys of two slots were accepted";
    } catch (const vesk::Error& failure) {
        EXPECT_FALSE(failure.retryable());
        EXPECT_EQ(failure.kind(), vesk::ErrorKind::response);
    }
}

// A primary's host as CLUSTER SLOTS gives it: an address, or the node that was asked when
// the cluster does not know its endpoint (cluster-preferred-endpoint-type unknown-endpoint).
TEST(ClusterSlots, AnUnknownEndpointIsTheNodeAsked) {
    const vesk::NodeAddress asked{"10.0.0.9", 7000};
    vesk_test::ReplyBuilder make;
    for (redisReply* host : {make.nil(), make.bulk(""), make.bulk("?"), make.bulk("10.0.0.7")}) {
        redisReply* reply =
            make.array({make.array({make.integer(0), make.integer(16383), make.array({host, make.integer(7001)})})});
        const std::vector<vesk::SlotRange> ranges = vesk::parse_cluster_slots(*reply, asked);
        ASSERT_EQ(ranges.size(), 1U);
        // Length above 1 singles out the real address: the empty text and "?" are shorter, and nil
        // is not a string.
        const std::string expected = host->type == REDIS_REPLY_STRING && host->len > 1 ? "10.0.0.7" : "10.0.0.9";
        // The port is 7001 from the reply even when the host falls back to the asked node, whose
        // own port is 7000.
        EXPECT_EQ(ranges[0].primary, (vesk::NodeAddress{expected, 7001}));
    }
    // An integer host is a malformed reply, not an unknown endpoint, so it throws instead of
    // falling back.
    redisReply* numeric_host =
        make.array({make.array({make.integer(0), make.integer(1), make.array({make.integer(1), make.integer(7001)})})});
    EXPECT_THROW(vesk::parse_cluster_slots(*numeric_host, asked), vesk::Error);
}

TEST(Redirect, ParsesMovedAndAsk) {
    auto moved = vesk::parse_redirect("MOVED 3999 127.0.0.1:6381", "10.0.0.9");
    ASSERT_TRUE(moved);
    EXPECT_FALSE(moved->ask);
    EXPECT_EQ(moved->slot, 3999);
    EXPECT_EQ(moved->target, (vesk::NodeAddress{"127.0.0.1", 6381}));
    // The port follows the last colon, which lets an IPv6 host keep its own colons.
    auto ask = vesk::parse_redirect("ASK 1 ::1:7000", "10.0.0.9");
    ASSERT_TRUE(ask);
    EXPECT_TRUE(ask->ask);
    EXPECT_EQ(ask->target, (vesk::NodeAddress{"::1", 7000}));
    // Without a host: the cluster does not know its endpoints, the target is on the node that answered.
    auto here = vesk::parse_redirect("MOVED 3999 :6381", "10.0.0.9");
    ASSERT_TRUE(here);
    EXPECT_EQ(here->target, (vesk::NodeAddress{"10.0.0.9", 6381}));
}

TEST(Redirect, IgnoresOtherTexts) {
    // Slot 16384 is one past the last valid slot, 16383, and port 0 is refused. The error word
    // must open the text, so a MOVED quoted inside another error is not followed.
    for (const char* text : {"MOVED", "MOVED 3999", "MOVED x 1.2.3.4:5", "MOVED 16384 h:1", "MOVED 1 h:0",
                             "MOVED 1 h:port", "ERR MOVED 1 h:2", "ASKING", "Lua error: MOVED 1 h:2"}) {
        EXPECT_FALSE(vesk::parse_redirect(text, "10.0.0.9")) << text;
    }
}

}  // namespace
