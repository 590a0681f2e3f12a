/*
 * Finds a service's primary through its sentinels and hands out that primary's connection pool.
 * The stale_ flag drives it: failures that hint at a new primary only set the flag, and the next
 * pool_for call asks the sentinels before returning a pool. asking_mutex_ serializes the
 * questions, while primary_mutex_ guards the pool, its address and the last cause, and is not held
 * during network traffic. Once a primary is known, a failed question leaves it in use.
 */
#include "sentinel_topology.hpp"

#include <cstdlib>
#include <string_view>

namespace vesk {

namespace {

bool primary_may_have_moved(const Error& failure) {
    if (failure.kind() == ErrorKind::connection || failure.kind() == ErrorKind::timeout) return true;
    // Searching backwards from position 0 can match only at the start, so an error that mentions
    // READONLY further on does not count.
    return std::string_view(failure.what()).rfind("READONLY", 0) == 0;
}

}  // namespace

SentinelTopology::SentinelTopology(ConnectionSettings base, ConnectionSettings sentinel,
                                   std::vector<NodeAddress> sentinels, std::string service, std::size_t pool_size,
                                   LogTarget log, bool discover_now)
    : nodes_(std::move(base), pool_size),
      sentinel_settings_(std::move(sentinel)),
      sentinels_(std::move(sentinels)),
      service_(std::move(service)),
      log_(std::move(log)) {
    if (sentinels_.empty()) throw Error(ErrorKind::connection, false, "A sentinel client needs at least one sentinel");
    first_sentinel_ = to_string(sentinels_.front()) + " (sentinel)";
    if (discover_now) {
        primary_address_ = ask_sentinels();
        primary_ = nodes_.pool_at(primary_address_);
    } else {
        // Makes the first pool_for ask the sentinels, so construction needs no network here.
        stale_ = true;
        last_cause_ = "no sentinel asked yet";
    }
    // Comes last, so a constructor that throws in its checks or its first question has registered
    // nothing.
    register_for_fork(this);
}

std::shared_ptr<ConnectionPool> SentinelTopology::pool_for(std::optional<int>) {
    rediscover_if_stale();
    std::lock_guard<std::mutex> lock(primary_mutex_);
    if (!primary_) throw connection_failure(last_cause_);
    return primary_;
}

std::shared_ptr<ConnectionPool> SentinelTopology::known_pool_for(std::optional<int>) const noexcept {
    std::unique_lock<std::mutex> lock(primary_mutex_, std::try_to_lock);
    // Does not wait: null means either that no primary is known or that another thread holds the
    // mutex at this moment.
    return lock.owns_lock() ? primary_ : nullptr;
}

bool SentinelTopology::call_refused(const ConnectionPool&) noexcept {
    // relearn_ decides when a refused call may trigger a new question; otherwise the flag stays as
    // it was and the caller gets false.
    if (!relearn_.due()) return false;
    stale_ = true;
    return true;
}

bool SentinelTopology::attempt_failed(const ConnectionPool&, const Error& failure) noexcept {
    if (!primary_may_have_moved(failure)) return false;
    stale_ = true;
    // A READONLY answer means the command did not run: the next attempt goes
    // to the primary the sentinels name.
    return true;
}

void SentinelTopology::unlock_in_child() noexcept {
    primary_mutex_.unlock();
    // A question under way in the parent ends in the parent only: the child asks anew.
    if (asking_mutex_.reset_in_child()) stale_ = true;
}

void SentinelTopology::rediscover_if_stale() {
    if (!stale_.load(std::memory_order_acquire)) return;
    const std::unique_lock<std::mutex> asking = asking_mutex_.hold();
    // Threads that saw the flag set queue on asking_mutex_, and those behind a successful question
    // find it cleared and return. Clearing it before asking means that a failure reported during
    // the question sets it again and is not lost.
    if (!stale_.exchange(false)) return;  // another thread just did
    try {
        NodeAddress address = ask_sentinels();
        std::shared_ptr<ConnectionPool> pool = nodes_.pool_at(address);
        bool moved = false;
        {
            std::lock_guard<std::mutex> lock(primary_mutex_);
            // The same address keeps the pool already in use, and nothing is logged.
            if (primary_ && address == primary_address_) return;
            moved = primary_ != nullptr;
            primary_ = std::move(pool);
            primary_address_ = address;
        }
        if (moved && log_.reports_events()) {
            log_.warn("The primary of {} is now {}", log::printable(service_), log::printable(to_string(address)));
        }
    } catch (const Error& failure) {
        // Set again so that the next pool_for repeats the question, even though this call may go
        // on with the old primary.
        stale_ = true;
        bool named = false;
        {
            std::lock_guard<std::mutex> lock(primary_mutex_);
            last_cause_ = failure.what();
            named = primary_ != nullptr;
        }
        // Before any primary was named, the command fails as the question did.
        if (!named) throw;
        if (log_.reports_events()) log_.warn("Could not ask the sentinels for the primary: {}", log::printable(failure.what()));
    } catch (const Interrupted&) {
        // An interrupted question has learned nothing, so it stays due. Unlike an Error, the
        // interrupt reaches the caller even when a primary is known.
        stale_ = true;
        throw;
    }
}

// Asks the sentinels in their configured order and returns the first usable address. Each failure
// overwrites cause, so when none helps, the error thrown tells only what the last sentinel said.
NodeAddress SentinelTopology::ask_sentinels() const {
    std::string cause = "no sentinel to ask";
    for (const NodeAddress& sentinel : sentinels_) {
        try {
            const ReplyPtr reply = query_node(settings_at(sentinel_settings_, sentinel), {"SENTINEL", "get-master-addr-by-name", service_});
            if (reply->type == REDIS_REPLY_ARRAY && reply->elements == 2 &&
                reply->element[0]->type == REDIS_REPLY_STRING && reply->element[1]->type == REDIS_REPLY_STRING) {
                NodeAddress address{std::string(reply->element[0]->str, reply->element[0]->len), 0};
                const std::string port(reply->element[1]->str, reply->element[1]->len);
                address.port = std::atoi(port.c_str());
                // atoi gives 0 for text without leading digits, so such a port is rejected here
                // like 65536, and the next sentinel is asked.
                if (address.port > 0 && address.port <= 65535) return address;
            }
            cause = reply->type == REDIS_REPLY_ERROR
                        ? to_string(sentinel) + " answered: " + std::string(reply->str, reply->len)
                        : to_string(sentinel) + " knows no primary for this service";
        } catch (const Error& failure) {
            // Refused credentials or certificates are the same on every sentinel.
            if (failure.kind() == ErrorKind::authentication || failure.kind() == ErrorKind::certificate) throw;
            cause = failure.what();
        }
    }
    throw connection_failure(cause);
}

}  // namespace vesk
