/*
 * Computes Redis Cluster hash slots and reads the server's answers about which node serves them.
 * key_slot hashes a key, and common_slot holds a call's keys to a single slot. parse_cluster_slots
 * throws on a malformed reply, whereas parse_redirect returns nullopt, since an ordinary error
 * text is no fault there. Both check slots and ports before returning them, so a slot can index a
 * table of cluster_slot_count entries, and both take a missing host from the node that answered.
 */
#include "cluster_slots.hpp"

#include <charconv>

#include "errors.hpp"

namespace vesk {

namespace {

bool parse_int(std::string_view text, int& value) noexcept {
    const char* end = text.data() + text.size();
    const auto [stop, failure] = std::from_chars(text.data(), end, value);
    // from_chars stops at the first character that is no digit, so "6381x" parses as 6381 and only
    // the end check refuses it. Empty and overflowing text fail too; value may have been changed
    // even when the result is false.
    return failure == std::errc() && stop == end;
}

bool valid_slot(long long slot) noexcept { return slot >= 0 && slot < cluster_slot_count; }

// "host:port" (or ":port", an empty host); the port follows the last colon, so
// an IPv6 host keeps its own.
std::optional<NodeAddress> parse_address(std::string_view text) {
    // "::1:6381" splits into host "::1" and port 6381.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    NodeAddress address{std::string(text.substr(0, colon)), 0};
    // Redis 7 may append the bus port: "host:port@bus".
    std::string_view port = text.substr(colon + 1);
    // Without an "@", find returns npos and substr keeps the whole text; "6381@16381" becomes
    // "6381".
    port = port.substr(0, port.find('@'));
    if (!parse_int(port, address.port) || address.port <= 0 || address.port > 65535) return std::nullopt;
    return address;
}

[[noreturn]] void malformed_slots() {
    throw Error(ErrorKind::response, false, "Unexpected reply to CLUSTER SLOTS");
}

}  // namespace

std::string to_string(const NodeAddress& address) { return address.host + ":" + std::to_string(address.port); }

std::uint16_t crc16_xmodem(std::string_view data) noexcept {
    std::uint16_t crc = 0;
    for (unsigned char byte : data) {
        // Bits are taken from the highest down: the byte enters the top half of the register, and
        // each 1 shifted out at the top folds in the polynomial 0x1021. The text "123456789" gives
        // 0x31C3.
        crc ^= static_cast<std::uint16_t>(byte << 8);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x8000) != 0 ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021)
                                      : static_cast<std::uint16_t>(crc << 1);
        }
    }
    return crc;
}

int key_slot(std::string_view key) noexcept {
    const std::size_t open = key.find('{');
    if (open != std::string_view::npos) {
        const std::size_t close = key.find('}', open + 1);
        // "{user}.a" and "{user}.b" both hash "user" and share a slot. For "{}a" the closing brace
        // directly follows the opening one, so the whole key is hashed, as it is when no "}"
        // follows.
        if (close != std::string_view::npos && close > open + 1) key = key.substr(open + 1, close - open - 1);
    }
    return crc16_xmodem(key) % cluster_slot_count;
}

std::optional<int> common_slot(const std::vector<std::string>& keys) {
    // Without keys there is no slot to keep to; ClusterTopology::pool_for takes nullopt as leave
    // to use any primary.
    if (keys.empty()) return std::nullopt;
    const int slot = key_slot(keys.front());
    for (std::size_t i = 1; i < keys.size(); ++i) {
        if (key_slot(keys[i]) != slot) {
            throw Error(ErrorKind::response, false,
                        "The keys of one script call must hash to one cluster slot; give them a common hash tag");
        }
    }
    return slot;
}

std::vector<SlotRange> parse_cluster_slots(const redisReply& reply, const NodeAddress& asked) {
    if (reply.type != REDIS_REPLY_ARRAY) malformed_slots();
    std::vector<SlotRange> ranges;
    ranges.reserve(reply.elements);
    for (std::size_t i = 0; i < reply.elements; ++i) {
        const redisReply& range = *reply.element[i];
        // A range holds its first slot, last slot and primary; elements after the third are
        // accepted but not read.
        if (range.type != REDIS_REPLY_ARRAY || range.elements < 3) malformed_slots();
        const redisReply& first = *range.element[0];
        const redisReply& last = *range.element[1];
        const redisReply& primary = *range.element[2];
        // The slots are tested as 64-bit integers, before the casts to int below could cut a large
        // value down to a valid one. A range of one slot, first equal to last, passes.
        if (first.type != REDIS_REPLY_INTEGER || last.type != REDIS_REPLY_INTEGER || !valid_slot(first.integer) ||
            !valid_slot(last.integer) || first.integer > last.integer) {
            malformed_slots();
        }
        if (primary.type != REDIS_REPLY_ARRAY || primary.elements < 2 ||
            (primary.element[0]->type != REDIS_REPLY_STRING && primary.element[0]->type != REDIS_REPLY_NIL) ||
            primary.element[1]->type != REDIS_REPLY_INTEGER) {
            malformed_slots();
        }
        SlotRange parsed;
        parsed.first = static_cast<int>(first.integer);
        parsed.last = static_cast<int>(last.integer);
        const redisReply& endpoint = *primary.element[0];
        // A nil element carries no text, so its str must not be read; other hosts are copied by
        // length.
        const std::string host =
            endpoint.type == REDIS_REPLY_NIL ? std::string() : std::string(endpoint.str, endpoint.len);
        parsed.primary.host = host.empty() || host == "?" ? asked.host : host;
        const long long port = primary.element[1]->integer;
        if (port <= 0 || port > 65535) malformed_slots();
        parsed.primary.port = static_cast<int>(port);
        ranges.push_back(std::move(parsed));
    }
    // An empty array yields no ranges and no error; ClusterTopology::refresh treats that as a
    // failed node.
    return ranges;
}

std::optional<Redirect> parse_redirect(std::string_view error_text, std::string_view answering_host) {
    Redirect redirect;
    // The trailing space belongs to the match, so a longer word starting with MOVED is not taken
    // for a redirect.
    if (error_text.substr(0, 6) == "MOVED ") {
        error_text.remove_prefix(6);
    } else if (error_text.substr(0, 4) == "ASK ") {
        redirect.ask = true;
        error_text.remove_prefix(4);
    } else {
        return std::nullopt;
    }
    const std::size_t space = error_text.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    if (!parse_int(error_text.substr(0, space), redirect.slot) || !valid_slot(redirect.slot)) return std::nullopt;
    // For "MOVED 3999 :6381" the slot is 3999 and the rest, ":6381", parses with an empty host
    // that answering_host then fills.
    std::optional<NodeAddress> target = parse_address(error_text.substr(space + 1));
    if (!target) return std::nullopt;
    if (target->host.empty()) target->host = answering_host;
    redirect.target = std::move(*target);
    return redirect;
}

}  // namespace vesk
