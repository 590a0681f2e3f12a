#pragma once

// In-process storage of the local policy engine: one record per identity,
// holding that identity's keys as the policy script would keep them on Redis,
// each with its expiry.
//
// One mutex guards the store; a policy's operation runs with it held
// (with_identity), so it is atomic. Its callers, the bindings, hold the GIL,
// so finer locks would buy no parallelism, and one recency order keeps the
// bound exact. Expiry runs on the steady clock in whole milliseconds, as a Redis
// server's does, whatever clock the decisions use: a key goes when it is
// read after its expiry, and a record whose keys have all expired goes when
// it comes to the back of the recency order. At most `max_identities`
// records are kept: only when that many are held does a new identity evict
// one, the least recently used (an expired one first), as a Redis server out
// of memory would. Nothing here blocks but on the mutex; nothing throws but
// std::bad_alloc.

#include <cstddef>
#include <deque>
#include <list>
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
    std::list<std::string>::iterator place;  // in the store's recency order
};

struct Records {
    std::size_t capacity = 1;
    std::unordered_map<std::string, Record> by_identity;
    std::list<std::string> order;  // identities, the most recently used first
};

}  // namespace local_detail

// The keys of one identity, while the store is locked.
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

    // Runs `work(IdentityKeys&)` under the store's lock and returns its result.
    template <class Work>
    auto with_identity(std::string_view identity, Work&& work) {
        std::lock_guard<std::mutex> lock(mutex_);
        const long long now = now_ms();
        local_detail::Record& record = enter(identity, now);
        struct Leave {
            LocalStore& store;
            local_detail::Record& record;
            long long now;
            ~Leave() { store.leave(record, now); }
        } leave_after{*this, record, now};
        IdentityKeys keys(record, now);
        return work(keys);
    }

    // Every live key, and how many identities are kept.
    std::vector<StoredKey> keys() const;
    std::size_t identity_count() const;
    void clear();

    // The steady clock, in milliseconds.
    static long long now_ms();

private:
    // The identity's record, made (room made first) when missing, moved to the front.
    local_detail::Record& enter(std::string_view identity, long long now_ms);
    // Drops the record when it holds no key, and expired records at the back.
    void leave(local_detail::Record& record, long long now_ms) noexcept;

    mutable std::mutex mutex_;
    local_detail::Records records_;
};

}  // namespace vesk
