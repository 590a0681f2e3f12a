/*
 * Keeps each identity's keys in a record, found through a map and ordered by use in a list whose
 * front is the latest. Entering an identity moves or adds it at the front, making room when the
 * store is full; leaving it drops an emptied record or a few expired ones from the back. Map and
 * list must always hold the same identities. Expired keys go when they are next looked up, or with
 * their whole record.
 */
#include "local_store.hpp"

#include <algorithm>
#include <chrono>

namespace vesk {

using local_detail::Record;
using local_detail::Records;

namespace {

// Records looked at, from the back of the order, for expired ones to drop.
constexpr int expired_checked_on_leave = 2;
constexpr int expired_checked_for_room = 8;

// Zero means no expiry, and the deadline itself already counts as expired.
bool expired(const StoredValue& value, long long now_ms) { return value.expires_ms != 0 && value.expires_ms <= now_ms; }

bool record_expired(const Record& record, long long now_ms) {
    return record.expires_ms != 0 && record.expires_ms <= now_ms;
}

void drop(Records& records, std::list<std::string>::iterator place) {
    // The name is moved out first because erasing the list node destroys it, and the map still
    // needs it.
    const std::string identity = std::move(*place);
    records.order.erase(place);
    records.by_identity.erase(identity);
}

// Drops up to `count` expired records from the back of the order, never `keep`.
void drop_expired(Records& records, long long now_ms, int count, const Record* keep) {
    for (int i = 0; i < count && !records.order.empty(); ++i) {
        const auto last = std::prev(records.order.end());
        const Record& record = records.by_identity.find(*last)->second;
        // Stops at the first live record. The list is ordered by use, not by deadline, so expired
        // records further forward wait for a later pass.
        if (&record == keep || !record_expired(record, now_ms)) return;
        drop(records, last);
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
    // Sorted so that equal leases give equal text whatever order they are held in. One number 5, a
    // log entry and a lease read as "5,(10:3:1)a=20:1;".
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
    // Looking up first erases an expired value, so the caller gets an empty one. A live value
    // comes back with its old contents and expiry.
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
    // Only ever raised, so erasing a key may keep the record longer than needed but never drops it
    // before a key's deadline.
    record_.expires_ms = std::max(record_.expires_ms, value->expires_ms);
}

// At least one, since making room takes the last element of the list, which must exist.
LocalStore::LocalStore(std::size_t max_identities) { records_.capacity = std::max<std::size_t>(1, max_identities); }

long long LocalStore::now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

Record& LocalStore::enter(std::string_view identity, long long now_ms) {
    std::string name(identity);
    auto found = records_.by_identity.find(name);
    if (found != records_.by_identity.end()) {
        // Splicing moves the node itself, so the iterator stored in the record stays valid.
        records_.order.splice(records_.order.begin(), records_.order, found->second.place);
        return found->second;
    }
    if (records_.by_identity.size() >= records_.capacity) {
        drop_expired(records_, now_ms, expired_checked_for_room, nullptr);
        // With nothing expired at the back, the least recently used identity loses its state even
        // though it is live.
        if (records_.by_identity.size() >= records_.capacity) drop(records_, std::prev(records_.order.end()));
    }
    records_.order.push_front(name);
    Record& record = records_.by_identity[std::move(name)];
    record.place = records_.order.begin();
    return record;
}

void LocalStore::leave(Record& record, long long now_ms) noexcept {
    // An identity that was only looked at leaves no record behind. The reference is dead after
    // this drop.
    if (record.keys.empty()) {
        drop(records_, record.place);
    } else {
        drop_expired(records_, now_ms, expired_checked_on_leave, &record);
    }
}

std::vector<StoredKey> LocalStore::keys() const {
    std::vector<StoredKey> all;
    const long long now = now_ms();
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [identity, record] : records_.by_identity) {
        for (const auto& [key, value] : record.keys) {
            // Expired keys are skipped, not erased, as this is a read-only listing; -1 marks a key
            // without expiry.
            if (expired(value, now)) continue;
            all.push_back(StoredKey{identity + key, describe(value), value.expires_ms == 0 ? -1 : value.expires_ms - now});
        }
    }
    return all;
}

std::size_t LocalStore::identity_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Includes expired records that have not been dropped yet.
    return records_.by_identity.size();
}

void LocalStore::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.by_identity.clear();
    records_.order.clear();
}

}  // namespace vesk
