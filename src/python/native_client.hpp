#pragma once

// The vesk package's client: the core client plus key naming and the queue of
// log lines bound for Python's logging. Shared by the bindings of the client,
// the asyncio client and the limiter.

#include <pybind11/pybind11.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "python_log_queue.hpp"
#include "redis_client.hpp"
#include "topology.hpp"
#include "without_gil.hpp"

namespace vesk::python {

inline constexpr const char* python_logger_name = "vesk";

// Which servers a client talks to: one (the settings' own), a cluster by
// its seeds, or the primary of a service watched by sentinels.
struct Servers {
    std::vector<NodeAddress> cluster_seeds;
    std::vector<NodeAddress> sentinels;
    std::string service_name;
    ConnectionSettings sentinel_settings;  // host and port aside
    // Nothing is opened or asked at construction: the first command does it.
    bool lazy = false;
};

std::vector<NodeAddress> node_addresses(const std::vector<std::pair<std::string, int>>& pairs);

class NativeClient {
public:
    NativeClient(ConnectionSettings settings, int pool_size, RetryPolicy retry, std::string key_prefix,
                 bool cluster_keys, const std::string& debug_log_file, Servers servers);

    // Runs `work` on the core client without the interpreter lock, then
    // forwards the lines it logged. A KeyboardInterrupt (or SystemExit)
    // raised while they are logged is raised in place of the result.
    template <typename Work>
    auto call(Work&& work) {
        std::shared_ptr<RedisClient> client = client_;  // keeps it alive across close()
        if (!client) throw Error(ErrorKind::connection, false, "Client is closed");
        try {
            auto result = call_without_gil([&] { return work(*client); });
            log_queue_->emit_pending(python_logger_name);
            return result;
        } catch (...) {
            log_queue_->emit_pending(python_logger_name);
            throw;
        }
    }

    // As call, but a call that a circuit breaker refuses fails at once, with
    // the interpreter lock kept: giving it up and taking it back would cost
    // more than the refusal. `keys` (as the server sees them) route the
    // call; null: no keys, or a cluster call that goes to every primary.
    template <typename Work>
    auto call_unless_refused(const std::vector<std::string>* keys, Work&& work) {
        if (const std::shared_ptr<RedisClient> client = client_) {
            if (const std::optional<Error> refusal = early_refusal(*client, keys)) throw *refusal;
        }
        return call(std::forward<Work>(work));
    }

    // The names the server sees for `keys`: hashed under the client's key
    // prefix (or `prefix` when given), tagged by `identity` when given.
    std::vector<std::string> server_keys(const std::vector<std::string>& keys, const std::optional<std::string>& identity,
                                         const std::optional<std::string>& prefix = std::nullopt) const;

    // The core client, or null once closed.
    std::shared_ptr<RedisClient> core() const { return client_; }
    PythonLogQueue& log_queue() const { return *log_queue_; }

    void close();

private:
    static std::optional<Error> early_refusal(RedisClient& client, const std::vector<std::string>* keys);

    std::shared_ptr<PythonLogQueue> log_queue_;
    std::string key_prefix_;
    bool cluster_keys_;
    std::shared_ptr<RedisClient> client_;
};

}  // namespace vesk::python
