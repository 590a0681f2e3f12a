#include "cluster_topology.hpp"

#include <algorithm>
#include <string>
#include <string_view>

namespace vesk {

namespace {

bool asks_for_new_map(const Error& failure) {
    if (failure.kind() == ErrorKind::connection || failure.kind() == ErrorKind::timeout) return true;
    const std::string_view text(failure.what());
    return text.rfind("CLUSTERDOWN", 0) == 0 || text.rfind("TRYAGAIN", 0) == 0;
}

}  // namespace

ClusterTopology::ClusterTopology(ConnectionSettings base, std::vector<NodeAddress> seeds, std::size_t pool_size,
                                 LogTarget log, bool discover_now)
    : nodes_(std::move(base), pool_size), seeds_(std::move(seeds)), log_(std::move(log)), slots_(cluster_slot_count) {
    if (seeds_.empty()) throw Error(ErrorKind::connection, false, "A cluster client needs at least one seed node");
    first_seed_ = to_string(seeds_.front()) + " (cluster seed)";
    if (discover_now) {
        refresh();
    } else {
        stale_ = true;
    }
    register_for_fork(this);
}

std::shared_ptr<ConnectionPool> ClusterTopology::pool_for(std::optional<int> slot) {
    refresh_if_stale();
    std::unique_lock<std::mutex> lock(map_mutex_);
    if (slot) {
        if (std::shared_ptr<ConnectionPool> owner = slots_[static_cast<std::size_t>(*slot)]) return owner;
    } else {
        // Any primary: the owner of the first served slot.
        for (const auto& owner : slots_) {
            if (owner) return owner;
        }
    }
    lock.unlock();
    stale_ = true;
    throw Error(ErrorKind::connection, true,
                slot ? "No cluster node serves hash slot " + std::to_string(*slot) : "No cluster node serves any slot");
}

std::shared_ptr<ConnectionPool> ClusterTopology::known_pool_for(std::optional<int> slot) const noexcept {
    std::unique_lock<std::mutex> lock(map_mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return nullptr;
    if (slot) return slots_[static_cast<std::size_t>(*slot)];
    for (const auto& owner : slots_) {
        if (owner) return owner;
    }
    return nullptr;
}

std::vector<std::shared_ptr<ConnectionPool>> ClusterTopology::primaries() {
    refresh_if_stale();
    std::vector<std::shared_ptr<ConnectionPool>> result;
    std::unique_lock<std::mutex> lock(map_mutex_);
    for (const auto& owner : slots_) {
        if (owner && std::find(result.begin(), result.end(), owner) == result.end()) result.push_back(owner);
    }
    return result;
}

void ClusterTopology::moved(const Redirect& redirect) {
    std::shared_ptr<ConnectionPool> owner = nodes_.pool_at(redirect.target);
    {
        std::lock_guard<std::mutex> lock(map_mutex_);
        slots_[static_cast<std::size_t>(redirect.slot)] = std::move(owner);
    }
    // One slot moved is often many: a failover or a resharding.
    stale_ = true;
}

bool ClusterTopology::call_refused(const ConnectionPool&) noexcept {
    if (!relearn_.due()) return false;
    stale_ = true;
    return true;
}

void ClusterTopology::unlock_in_child() noexcept {
    map_mutex_.unlock();
    // A refresh under way in the parent ends in the parent only: the child asks anew.
    if (refresh_mutex_.reset_in_child()) stale_ = true;
}

bool ClusterTopology::attempt_failed(const ConnectionPool&, const Error& failure) noexcept {
    if (asks_for_new_map(failure)) stale_ = true;
    return false;
}

void ClusterTopology::refresh_if_stale() {
    if (!stale_.load(std::memory_order_acquire)) return;
    const std::unique_lock<std::mutex> refreshing = refresh_mutex_.hold();
    if (!stale_.load(std::memory_order_acquire)) return;  // another thread just did
    try {
        refresh();
    } catch (const Error& failure) {
        // Before any map was learnt, the command fails as the refresh did.
        if (!mapped_.load(std::memory_order_acquire)) throw;
        // Every known node is failing fast: the command's own attempt says so.
        if (failure.kind() == ErrorKind::circuit_open) return;
        // The old map stays; the command's own attempt reports what fails.
        if (log_.reports_events()) log_.warn("Could not refresh the cluster's slot map: {}", log::printable(failure.what()));
    } catch (const Interrupted&) {
        stale_ = true;
        throw;
    }
}

void ClusterTopology::refresh() {
    // Cleared first: a failure reported while the nodes are asked asks for
    // another refresh.
    stale_ = false;
    std::vector<NodeAddress> candidates = nodes_.addresses();
    for (const NodeAddress& seed : seeds_) {
        if (std::find(candidates.begin(), candidates.end(), seed) == candidates.end()) candidates.push_back(seed);
    }
    // A node failing fast is not asked: its connect would fail, or wait out its timeout.
    const auto now = CircuitBreaker::Clock::now();
    const auto refusing = [&](const NodeAddress& node) {
        const std::shared_ptr<ConnectionPool> pool = nodes_.find(node);
        return pool && pool->breaker().refusing(now);
    };
    candidates.erase(std::remove_if(candidates.begin(), candidates.end(), refusing), candidates.end());
    if (candidates.empty()) {
        stale_ = true;
        throw Error(ErrorKind::circuit_open, false, "Every known cluster node is failing fast");
    }
    std::optional<Error> last_failure;
    for (const NodeAddress& node : candidates) {
        try {
            const ReplyPtr reply = query_node(nodes_.settings_for(node), {"CLUSTER", "SLOTS"});
            if (reply->type == REDIS_REPLY_ERROR) {
                throw Error(ErrorKind::response, false,
                            "Redis Cluster unavailable: " + std::string(reply->str, reply->len));
            }
            std::vector<SlotRange> ranges = parse_cluster_slots(*reply, node);
            // A node that lost its cluster state answers with no slots at all.
            if (ranges.empty()) throw Error(ErrorKind::connection, true, "Redis Cluster unavailable: no slot is served");
            install(ranges);
            return;
        } catch (const Error& failure) {
            // Refused credentials or certificates are the same on every node.
            if (failure.kind() == ErrorKind::authentication || failure.kind() == ErrorKind::certificate) throw;
            last_failure = failure;
        }
    }
    stale_ = true;
    const std::string cause = last_failure ? last_failure->what() : "no node to ask";
    if (last_failure && last_failure->kind() == ErrorKind::response) throw *last_failure;
    throw connection_failure(cause);
}

void ClusterTopology::install(const std::vector<SlotRange>& ranges) {
    std::vector<std::shared_ptr<ConnectionPool>> owners(cluster_slot_count);
    for (const SlotRange& range : ranges) {
        std::shared_ptr<ConnectionPool> pool = nodes_.pool_at(range.primary);
        for (int slot = range.first; slot <= range.last; ++slot) owners[static_cast<std::size_t>(slot)] = pool;
    }
    std::lock_guard<std::mutex> lock(map_mutex_);
    slots_.swap(owners);
    mapped_.store(true, std::memory_order_release);
}

}  // namespace vesk
