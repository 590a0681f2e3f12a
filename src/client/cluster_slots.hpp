#pragma once

#include <hiredis/hiredis.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

// The number of hash slots of a Redis Cluster.
constexpr int cluster_slot_count = 16384;

// A node's address as the cluster reports it.
struct NodeAddress {
    std::string host;
    int port = 0;

    bool operator==(const NodeAddress& other) const noexcept { return port == other.port && host == other.host; }
    bool operator!=(const NodeAddress& other) const noexcept { return !(*this == other); }
};

// "host:port", for messages.
std::string to_string(const NodeAddress& address);

// CRC16-CCITT (XMODEM) of `data`, the checksum Redis Cluster hashes keys with.
std::uint16_t crc16_xmodem(std::string_view data) noexcept;

// The hash slot of `key`: CRC16 of its hash tag (the text between the first
// "{" and the next "}", when not empty) or of the whole key, modulo 16384.
int key_slot(std::string_view key) noexcept;

// The one slot all `keys` hash to; nullopt for no keys. Throws vesk::Error
// (response, not retryable) when they span slots: such a call is refused
// before anything is sent.
std::optional<int> common_slot(const std::vector<std::string>& keys);

// Slots first..last (inclusive) served by `primary`.
struct SlotRange {
    int first = 0;
    int last = 0;
    NodeAddress primary;
};

// The slot ranges of a CLUSTER SLOTS reply. A node reported without a host
// (nil, an empty string or "?") is the node that was asked, `asked`. Throws
// vesk::Error (response) for a reply of another shape.
std::vector<SlotRange> parse_cluster_slots(const redisReply& reply, const NodeAddress& asked);

// A MOVED or ASK answer: the slot now (MOVED) or for this one command (ASK)
// served by `target`.
struct Redirect {
    bool ask = false;
    int slot = 0;
    NodeAddress target;
};

// The redirect an error text stands for ("MOVED 3999 127.0.0.1:6381",
// "ASK 3999 127.0.0.1:6381"), or nullopt for any other text. A target
// without a host (":6381": the cluster does not know its endpoints) is on
// `answering_host`, the host of the node that answered.
std::optional<Redirect> parse_redirect(std::string_view error_text, std::string_view answering_host);

}  // namespace vesk
