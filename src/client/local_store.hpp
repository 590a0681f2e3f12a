#pragma once

// In-process storage of the local policy engine: one record per identity,
// holding that identity's keys as the policy script would keep them on Redis,
// each with its expiry.
//
// Records are spread over shards, each under its own mutex; a policy's
// operation runs with its identity's shard locked (with_identity), so it is
// atomic, and operations on identities of other shards run in parallel.
// Expiry runs on the steady clock in whole milliseconds, as a Redis server's
// does, whatever clock the decisions use: a key goes when it is read after
// its expiry, and a record whose keys have all expired goes when its shard
// meets it at the back of its recency order. Each shard keeps at most its
// share of `max_identities` records: a new identity evicts the least recently
// used one (an expired one first), as a Redis server out of memory would.
// Nothing here blocks but on the shard's mutex; nothing throws but
// std::bad_alloc.

#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vesk {

// One entry of a sliding log: its time (us), the running total of the costs
// up to it, and its own cost.
struct LogEntry {
    long long time = 0;
    long long total = 0;
    long long cost = 0;
};

// One lease of a concurrency limit: when it ends (us) and the slots it holds.
struct Lease {
    std::string id;
    long long expiry = 0;
    long long slots = 0;
};

// A key's value: integers (a hash of counters, a generation, a remembered
// reply), a sliding log or a concurrency limit's leases, and its expiry.
struct StoredValue {
    long long expires_ms = 0;  // on the steady clock; 0: none
    std::vector<long long> numbers;
    std::deque<LogEntry> log;
    std::vector<Lease> leases;
};

// One key as a test or a tool sees it.
struct StoredKey {
    std::string key;  // identity then the key's suffix
    std::string value;  // the value as text
    long long ttl_ms = 0;
};

namespace local_detail {

struct Record {
    std::unordered_map<std::string, StoredValue> keys;
    long long expires_ms = 0;  // the latest expiry given to any of its keys
    std::list<std::string>::iterator place;  // in its shard's recency order
};

struct Shard {
    std::mutex mutex;
    std::size_t capacity = 1;
    std::unordered_map<std::string, Record> records;
    std::list<std::string> order;  // identities, the most recently used first
};

}  // namespace local_detail

// The keys of one identity, while its shard is locked.
class IdentityKeys {
public:
    IdentityKeys(local_detail::Record& record, long long now_ms) : record_(record), now_ms_(now_ms) {}

    // The key's value, or null when it is missing or expired (then removed).
    StoredValue* find(const std::string& key);
    // The key's live value, or a new empty one without expiry.
    StoredValue& put(const std::string& key);
    void erase(const std::string& key);
    // PEXPIRE: the key ends `ms` from now; at 0 or less it is deleted.
    void expire_ms(const std::string& key, long long ms);

private:
    local_detail::Record& record_;
    long long now_ms_;
};

class LocalStore {
public:
    explicit LocalStore(std::size_t max_identities);
    LocalStore(const LocalStore&) = delete;
    LocalStore& operator=(const LocalStore&) = delete;

    // Runs `work(IdentityKeys&)` under the identity's shard lock and returns its result.
    template <class Work>
    auto with_identity(std::string_view identity, Work&& work) {
        local_detail::Shard& shard = shard_of(identity);
        std::lock_guard<std::mutex> lock(shard.mutex);
        const long long now = now_ms();
        local_detail::Record& record = enter(shard, identity, now);
        struct Leave {
            local_detail::Shard& shard;
            local_detail::Record& record;
            long long now;
            ~Leave() { leave(shard, record, now); }
        } leave_after{shard, record, now};
        IdentityKeys keys(record, now);
        return work(keys);
    }

    // Every live key, and how many identities are kept; each locks the shards in turn.
    std::vector<StoredKey> keys() const;
    std::size_t identity_count() const;
    void clear();

    // The steady clock, in milliseconds.
    static long long now_ms();

private:
    local_detail::Shard& shard_of(std::string_view identity);
    // The identity's record, made (room made first) when missing, moved to the front.
    static local_detail::Record& enter(local_detail::Shard& shard, std::string_view identity, long long now_ms);
    // Drops the record when it holds no key, and expired records at the back.
    static void leave(local_detail::Shard& shard, local_detail::Record& record, long long now_ms) noexcept;

    std::vector<std::unique_ptr<local_detail::Shard>> shards_;
};

}  // namespace vesk
