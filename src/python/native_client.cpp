/*
 * Builds the core client for one server, a cluster or a sentinel-watched service, and wires its
 * log lines to a queue that is later emitted to Python. It also turns caller keys into server
 * names, asks for a circuit breaker's refusal before a call gives up the interpreter lock, and
 * closes the client while other threads may still be using it.
 */
#include "native_client.hpp"

#include <spdlog/sinks/basic_file_sink.h>

#include "cluster_topology.hpp"
#include "key_hashing.hpp"
#include "sentinel_topology.hpp"

namespace py = pybind11;

namespace vesk::python {

namespace {

// Cluster seeds win over sentinels, and with neither the settings' own server is used. Each branch
// returns, so the settings are moved from only once.
std::unique_ptr<Topology> make_topology(ConnectionSettings settings, int pool_size, Servers servers,
                                        const LogTarget& log) {
    const auto size = static_cast<std::size_t>(pool_size);
    if (!servers.cluster_seeds.empty()) {
        return std::make_unique<ClusterTopology>(std::move(settings), std::move(servers.cluster_seeds), size, log,
                                                 !servers.lazy);
    }
    if (!servers.sentinels.empty()) {
        return std::make_unique<SentinelTopology>(std::move(settings), std::move(servers.sentinel_settings),
                                                  std::move(servers.sentinels), std::move(servers.service_name), size,
                                                  log, !servers.lazy);
    }
    if (servers.lazy) return std::make_unique<StandaloneTopology>(std::move(settings), size, ConnectionPool::Deferred{});
    return std::make_unique<StandaloneTopology>(std::move(settings), size);
}

}  // namespace

std::vector<NodeAddress> node_addresses(const std::vector<std::pair<std::string, int>>& pairs) {
    std::vector<NodeAddress> result;
    for (const auto& [host, port] : pairs) result.push_back(NodeAddress{host, port});
    return result;
}

NativeClient::NativeClient(ConnectionSettings settings, int pool_size, RetryPolicy retry, std::string key_prefix,
                           bool cluster_keys, const std::string& debug_log_file, Servers servers)
    : log_queue_(std::make_shared<PythonLogQueue>()), key_prefix_(std::move(key_prefix)), cluster_keys_(cluster_keys) {
    // Info and above: a server back after an outage is reported at info.
    log_queue_->set_level(spdlog::level::info);
    std::vector<spdlog::sink_ptr> sinks{log_queue_};
    auto level = spdlog::level::info;
    // The queue filters at info by itself, so lowering the logger to debug sends the extra lines
    // to the file alone. The `false` appends to an existing file instead of truncating it.
    if (!debug_log_file.empty()) {
        sinks.push_back(std::make_shared<spdlog::sinks::basic_file_sink_mt>(debug_log_file, false));
        level = spdlog::level::debug;
    }
    // Not registered with spdlog: the process-wide "vesk" logger belongs to
    // the engine module.
    auto logger = std::make_shared<spdlog::logger>("vesk.client", sinks.begin(), sinks.end());
    logger->set_level(level);
    logger->flush_on(spdlog::level::warn);
    const LogTarget log(logger);
    client_ = std::make_shared<RedisClient>(make_topology(std::move(settings), pool_size, std::move(servers), log),
                                            retry, log);
}

// A given identity decides the tag, even without cluster keys. Otherwise, with cluster keys on,
// the first key does: for "a" and "b", both names get the tag of "a", so one script call can use
// them together. A given prefix replaces the client's even when it is empty.
std::vector<std::string> NativeClient::server_keys(const std::vector<std::string>& keys,
                                                   const std::optional<std::string>& identity,
                                                   const std::optional<std::string>& prefix) const {
    std::string tag;
    if (identity) {
        tag = hash_tag_of(*identity);
    } else if (cluster_keys_ && !keys.empty()) {
        tag = hash_tag_of(keys.front());
    }
    return hashed_keys(prefix ? *prefix : key_prefix_, keys, tag);
}

std::optional<Error> NativeClient::early_refusal(RedisClient& client, const std::vector<std::string>* keys) {
    Route route;
    if (keys != nullptr) {
        try {
            route = client.route_of(*keys);
        } catch (const Error&) {
            return std::nullopt;  // the call fails as it is, before sending anything
        }
    } else if (client.topology().routes_by_slot()) {
        // Without keys there is no single slot to route by, so the call goes ahead; on other
        // topologies the default route is checked.
        return std::nullopt;
    }
    return client.refuse_early(route);
}

void NativeClient::close() {
    // Emptied while the lock is held, so later calls find the client closed, and a second close
    // has nothing to release. Calls already running hold their own reference, and the last holder
    // destroys the client.
    std::shared_ptr<RedisClient> last = std::move(client_);
    // The pool waits for lent connections; other threads may still hold them.
    py::gil_scoped_release release;
    // Reset explicitly: at scope exit `release` would take the lock back first, and the wait would
    // then block the threads it depends on.
    last.reset();
}

}  // namespace vesk::python
