#include "local_store.hpp"

#include <algorithm>
#include <chrono>
#include <functional>

namespace vesk {

using local_detail::Record;
using local_detail::Shard;

namespace {

constexpr std::size_t max_shards = 16;
// Records looked at, from the back of a shard's order, for expired ones to drop.
constexpr int expired_checked_on_leave = 2;
constexpr int expired_checked_for_room = 8;

bool expired(const StoredValue& value, long long now_ms) { return value.expires_ms != 0 && value.expires_ms <= now_ms; }

bool record_expired(const Record& record, long long now_ms) {
    return record.expires_ms != 0 && record.expires_ms <= now_ms;
}

void drop(Shard& shard, std::list<std::string>::iterator place) {
    const std::string identity = std::move(*place);
    shard.order.erase(place);
    shard.records.erase(identity);
}

// Drops up to `count` expired records from the back of the order, never `keep`.
void drop_expired(Shard& shard, long long now_ms, int count, const Record* keep) {
    for (int i = 0; i < count && !shard.order.empty(); ++i) {
        const auto last = std::prev(shard.order.end());
        const Record& record = shard.records.find(*last)->second;
        if (&record == keep || !record_expired(record, now_ms)) return;
        drop(shard, last);
    }
}

std::string describe(const StoredValue& value) {
    std::string text;
    for (const long long number : value.numbers) text += std::to_string(number) + ",";
    for (const LogEntry& entry : value.log) {
        text += "(" + std::to_string(entry.time) + ":" + std::to_string(entry.total) + ":" + std::to_string(entry.cost) + ")";
    }
    std::vector<std::string> leases;
    for (const Lease& lease : value.leases) {
        leases.push_back(lease.id + "=" + std::to_string(lease.expiry) + ":" + std::to_string(lease.slots));
    }
    std::sort(leases.begin(), leases.end());
    for (const std::string& lease : leases) text += lease + ";";
    return text;
}

}  // namespace

StoredValue* IdentityKeys::find(const std::string& key) {
    const auto found = record_.keys.find(key);
    if (found == record_.keys.end()) return nullptr;
    if (expired(found->second, now_ms_)) {
        record_.keys.erase(found);
        return nullptr;
    }
    return &found->second;
}

StoredValue& IdentityKeys::put(const std::string& key) {
    if (StoredValue* live = find(key)) return *live;
    return record_.keys[key];
}

void IdentityKeys::erase(const std::string& key) { record_.keys.erase(key); }

void IdentityKeys::expire_ms(const std::string& key, long long ms) {
    StoredValue* value = find(key);
    if (value == nullptr) return;
    if (ms <= 0) {
        erase(key);
        return;
    }
    value->expires_ms = now_ms_ + ms;
    record_.expires_ms = std::max(record_.expires_ms, value->expires_ms);
}

LocalStore::LocalStore(std::size_t max_identities) {
    const std::size_t count = std::max<std::size_t>(1, std::min(max_shards, max_identities));
    for (std::size_t i = 0; i < count; ++i) {
        auto shard = std::make_unique<Shard>();
        // The shares add up to max_identities (at least one each).
        shard->capacity = std::max<std::size_t>(1, max_identities / count + (i < max_identities % count ? 1 : 0));
        shards_.push_back(std::move(shard));
    }
}

long long LocalStore::now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

Shard& LocalStore::shard_of(std::string_view identity) {
    return *shards_[std::hash<std::string_view>{}(identity) % shards_.size()];
}

Record& LocalStore::enter(Shard& shard, std::string_view identity, long long now_ms) {
    std::string name(identity);
    auto found = shard.records.find(name);
    if (found != shard.records.end()) {
        shard.order.splice(shard.order.begin(), shard.order, found->second.place);
        return found->second;
    }
    if (shard.records.size() >= shard.capacity) {
        drop_expired(shard, now_ms, expired_checked_for_room, nullptr);
        if (shard.records.size() >= shard.capacity) drop(shard, std::prev(shard.order.end()));
    }
    shard.order.push_front(name);
    Record& record = shard.records[std::move(name)];
    record.place = shard.order.begin();
    return record;
}

void LocalStore::leave(Shard& shard, Record& record, long long now_ms) noexcept {
    if (record.keys.empty()) {
        drop(shard, record.place);
    } else {
        drop_expired(shard, now_ms, expired_checked_on_leave, &record);
    }
}

std::vector<StoredKey> LocalStore::keys() const {
    std::vector<StoredKey> all;
    const long long now = now_ms();
    for (const auto& shard : shards_) {
        std::lock_guard<std::mutex> lock(shard->mutex);
        for (const auto& [identity, record] : shard->records) {
            for (const auto& [key, value] : record.keys) {
                if (expired(value, now)) continue;
                all.push_back(StoredKey{identity + key, describe(value), value.expires_ms == 0 ? -1 : value.expires_ms - now});
            }
        }
    }
    return all;
}

std::size_t LocalStore::identity_count() const {
    std::size_t count = 0;
    for (const auto& shard : shards_) {
        std::lock_guard<std::mutex> lock(shard->mutex);
        count += shard->records.size();
    }
    return count;
}

void LocalStore::clear() {
    for (const auto& shard : shards_) {
        std::lock_guard<std::mutex> lock(shard->mutex);
        shard->records.clear();
        shard->order.clear();
    }
}

}  // namespace vesk
