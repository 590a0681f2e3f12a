#pragma once

// The vesk package's client object, shared by the module's bindings.

#include <pybind11/pybind11.h>
#include <spdlog/sinks/basic_file_sink.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cluster_topology.hpp"
#include "key_hashing.hpp"
#include "python_log_queue.hpp"
#include "redis_client.hpp"
#include "sentinel_topology.hpp"
#include "without_gil.hpp"

namespace vesk::python {

namespace py = pybind11;

using vesk::python::call_without_gil;

inline constexpr const char* python_logger_name = "vesk";

// Which servers a client talks to: one (the settings' own), a cluster by
// its seeds, or the primary of a service watched by sentinels.
struct Servers {
    std::vector<vesk::NodeAddress> cluster_seeds;
    std::vector<vesk::NodeAddress> sentinels;
    std::string service_name;
    vesk::ConnectionSettings sentinel_settings;  // host and port aside
    // Nothing is opened or asked at construction: the first command does it.
    bool lazy = false;
};

inline std::unique_ptr<vesk::Topology> make_topology(vesk::ConnectionSettings settings, int pool_size, Servers servers,
                                              const vesk::LogTarget& log) {
    const auto size = static_cast<std::size_t>(pool_size);
    if (!servers.cluster_seeds.empty()) {
        return std::make_unique<vesk::ClusterTopology>(std::move(settings), std::move(servers.cluster_seeds), size, log,
                                                       !servers.lazy);
    }
    if (!servers.sentinels.empty()) {
        return std::make_unique<vesk::SentinelTopology>(std::move(settings), std::move(servers.sentinel_settings),
                                                        std::move(servers.sentinels), std::move(servers.service_name),
                                                        size, log, !servers.lazy);
    }
    if (servers.lazy) {
        return std::make_unique<vesk::StandaloneTopology>(std::move(settings), size, vesk::ConnectionPool::Deferred{});
    }
    return std::make_unique<vesk::StandaloneTopology>(std::move(settings), size);
}

inline std::vector<vesk::NodeAddress> node_addresses(const std::vector<std::pair<std::string, int>>& pairs) {
    std::vector<vesk::NodeAddress> result;
    for (const auto& [host, port] : pairs) result.push_back(vesk::NodeAddress{host, port});
    return result;
}

// The vesk package's client: the core client plus key naming and the queue
// of log lines bound for Python's logging.
class NativeClient {
public:
    NativeClient(vesk::ConnectionSettings settings, int pool_size, vesk::RetryPolicy retry, std::string key_prefix,
                 bool cluster_keys, const std::string& debug_log_file, Servers servers)
        : log_queue_(std::make_shared<vesk::python::PythonLogQueue>()),
          key_prefix_(std::move(key_prefix)),
          cluster_keys_(cluster_keys) {
        log_queue_->set_level(spdlog::level::warn);
        std::vector<spdlog::sink_ptr> sinks{log_queue_};
        auto level = spdlog::level::warn;
        if (!debug_log_file.empty()) {
            sinks.push_back(std::make_shared<spdlog::sinks::basic_file_sink_mt>(debug_log_file, false));
            level = spdlog::level::debug;
        }
        // Not registered with spdlog: the process-wide "vesk" logger belongs
        // to the engine module.
        auto logger = std::make_shared<spdlog::logger>("vesk.client", sinks.begin(), sinks.end());
        logger->set_level(level);
        logger->flush_on(spdlog::level::warn);
        const vesk::LogTarget log(logger);
        client_ = std::make_shared<vesk::RedisClient>(make_topology(std::move(settings), pool_size, std::move(servers), log),
                                                      retry, log);
    }

    // Runs `work` on the core client without the interpreter lock, then
    // forwards the lines it logged. A KeyboardInterrupt (or SystemExit)
    // raised while they are logged is raised in place of the result.
    template <typename Work>
    auto call(Work&& work) {
        std::shared_ptr<vesk::RedisClient> client = client_;  // keeps it alive across close()
        if (!client) throw vesk::Error(vesk::ErrorKind::connection, false, "Client is closed");
        try {
            auto result = call_without_gil([&] { return work(*client); });
            log_queue_->emit_pending(python_logger_name);
            return result;
        } catch (...) {
            log_queue_->emit_pending(python_logger_name);
            throw;
        }
    }

    // `prefix` replaces the client's key prefix when given.
    std::vector<std::string> server_keys(const std::vector<std::string>& keys, const std::optional<std::string>& identity,
                                         const std::optional<std::string>& prefix = std::nullopt) const {
        std::string tag;
        if (identity) {
            tag = vesk::hash_tag_of(*identity);
        } else if (cluster_keys_ && !keys.empty()) {
            tag = vesk::hash_tag_of(keys.front());
        }
        return vesk::hashed_keys(prefix ? *prefix : key_prefix_, keys, tag);
    }

    // The core client, or null once closed.
    std::shared_ptr<vesk::RedisClient> core() const { return client_; }
    vesk::python::PythonLogQueue& log_queue() const { return *log_queue_; }

    void close() {
        std::shared_ptr<vesk::RedisClient> last = std::move(client_);
        // The pool waits for lent connections; other threads may still hold them.
        py::gil_scoped_release release;
        last.reset();
    }

private:
    std::shared_ptr<vesk::python::PythonLogQueue> log_queue_;
    std::string key_prefix_;
    bool cluster_keys_;
    std::shared_ptr<vesk::RedisClient> client_;
};

}  // namespace vesk::python
