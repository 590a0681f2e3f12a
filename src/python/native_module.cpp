// The vesk._native extension: the production client of the vesk package on
// the shared client core. It only converts: arguments are taken out of
// Python objects with the interpreter lock held, the core's work (waiting
// for a connection, I/O, retry waits, logging) runs with the lock released,
// and results, failures and log lines become Python objects once the lock is
// held again.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <spdlog/sinks/basic_file_sink.h>

#include <charconv>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "async_dispatcher.hpp"
#include "cluster_topology.hpp"
#include "key_hashing.hpp"
#include "python_log_queue.hpp"
#include "redis_client.hpp"
#include "reply_objects.hpp"
#include "script_runner.hpp"
#include "sentinel_topology.hpp"
#include "tls.hpp"
#include "without_gil.hpp"

namespace py = pybind11;

namespace {

using vesk::python::call_without_gil;

constexpr const char* python_logger_name = "vesk";

// Bytes of a str (UTF-8) or bytes object, viewed in place: the object must
// stay alive, which the caller's arguments do for the whole call.
std::string_view text_view(py::handle object, const char* what) {
    if (PyBytes_Check(object.ptr())) {
        char* data = nullptr;
        Py_ssize_t length = 0;
        PyBytes_AsStringAndSize(object.ptr(), &data, &length);
        return {data, static_cast<std::size_t>(length)};
    }
    if (PyUnicode_Check(object.ptr())) {
        Py_ssize_t length = 0;
        const char* data = PyUnicode_AsUTF8AndSize(object.ptr(), &length);
        if (data == nullptr) throw py::error_already_set();
        return {data, static_cast<std::size_t>(length)};
    }
    throw py::type_error(std::string(what) + " must be str or bytes, not " +
                         std::string(py::str(py::type::handle_of(object).attr("__name__"))));
}

// A script argument as the server receives it: an int as decimal text, str
// as UTF-8, bytes unchanged.
std::string argument_text(py::handle object) {
    if (PyLong_Check(object.ptr())) {
        int overflow = 0;
        const long long value = PyLong_AsLongLongAndOverflow(object.ptr(), &overflow);
        if (overflow != 0) return std::string(py::str(object));
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof(digits), value).ptr;
        return std::string(digits, end);
    }
    if (PyBytes_Check(object.ptr()) || PyUnicode_Check(object.ptr())) {
        return std::string(text_view(object, "a script argument"));
    }
    throw py::type_error("script arguments must be int, str or bytes, not " +
                         std::string(py::str(py::type::handle_of(object).attr("__name__"))));
}

std::vector<std::string> texts(py::handle sequence, const char* what, bool arguments) {
    if (PyUnicode_Check(sequence.ptr()) || PyBytes_Check(sequence.ptr())) {
        throw py::type_error(std::string(what) + " must be a sequence, not a single str or bytes");
    }
    std::vector<std::string> result;
    for (py::handle item : py::iter(sequence)) {
        result.push_back(arguments ? argument_text(item) : std::string(text_view(item, "a key")));
    }
    return result;
}

// Which servers a client talks to: one (the settings' own), a cluster by
// its seeds, or the primary of a service watched by sentinels.
struct Servers {
    std::vector<vesk::NodeAddress> cluster_seeds;
    std::vector<vesk::NodeAddress> sentinels;
    std::string service_name;
    vesk::ConnectionSettings sentinel_settings;  // host and port aside
};

// With `lazily`, nothing is connected or asked before the first command.
std::unique_ptr<vesk::Topology> make_topology(vesk::ConnectionSettings settings, int pool_size, Servers servers,
                                              const vesk::LogTarget& log, bool lazily) {
    const auto size = static_cast<std::size_t>(pool_size);
    if (!servers.cluster_seeds.empty()) {
        return std::make_unique<vesk::ClusterTopology>(std::move(settings), std::move(servers.cluster_seeds), size, log,
                                                       !lazily);
    }
    if (!servers.sentinels.empty()) {
        return std::make_unique<vesk::SentinelTopology>(std::move(settings), std::move(servers.sentinel_settings),
                                                        std::move(servers.sentinels), std::move(servers.service_name),
                                                        size, log, !lazily);
    }
    if (lazily) return std::make_unique<vesk::StandaloneTopology>(std::move(settings), size, vesk::ConnectionPool::Deferred{});
    return std::make_unique<vesk::StandaloneTopology>(std::move(settings), size);
}

std::vector<vesk::NodeAddress> node_addresses(const std::vector<std::pair<std::string, int>>& pairs) {
    std::vector<vesk::NodeAddress> result;
    for (const auto& [host, port] : pairs) result.push_back(vesk::NodeAddress{host, port});
    return result;
}

// The vesk package's client: the core client plus key naming and the queue
// of log lines bound for Python's logging.
class NativeClient {
public:
    NativeClient(vesk::ConnectionSettings settings, int pool_size, vesk::RetryPolicy retry, std::string key_prefix,
                 bool cluster_keys, const std::string& debug_log_file, Servers servers, bool lazily)
        : log_queue_(std::make_shared<vesk::python::PythonLogQueue>()),
          key_prefix_(std::move(key_prefix)),
          cluster_keys_(cluster_keys) {
        // Info and above: a server back after an outage is reported at info.
        log_queue_->set_level(spdlog::level::info);
        std::vector<spdlog::sink_ptr> sinks{log_queue_};
        auto level = spdlog::level::info;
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
        client_ = std::make_shared<vesk::RedisClient>(
            make_topology(std::move(settings), pool_size, std::move(servers), log, lazily), retry, log);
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

    // As call, but a call that a circuit breaker refuses fails at once, with
    // the interpreter lock kept: giving it up and taking it back would cost
    // more than the refusal. `keys` (as the server sees them) route the
    // call; null: no keys, or a cluster call that goes to every primary.
    template <typename Work>
    auto call_unless_refused(const std::vector<std::string>* keys, Work&& work) {
        if (const std::shared_ptr<vesk::RedisClient> client = client_) {
            if (const std::optional<vesk::Error> refusal = early_refusal(*client, keys)) throw *refusal;
        }
        return call(std::forward<Work>(work));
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
    static std::optional<vesk::Error> early_refusal(vesk::RedisClient& client, const std::vector<std::string>* keys) {
        vesk::Route route;
        if (keys != nullptr) {
            try {
                route = client.route_of(*keys);
            } catch (const vesk::Error&) {
                return std::nullopt;  // the call fails as it is, before sending anything
            }
        } else if (client.topology().routes_by_slot()) {
            return std::nullopt;
        }
        return client.refuse_early(route);
    }

    std::shared_ptr<vesk::python::PythonLogQueue> log_queue_;
    std::string key_prefix_;
    bool cluster_keys_;
    std::shared_ptr<vesk::RedisClient> client_;
};

std::optional<std::string> optional_text(py::handle text, const char* what) {
    if (text.is_none()) return std::nullopt;
    return std::string(text_view(text, what));
}

std::optional<std::string> optional_identity(py::handle identity) { return optional_text(identity, "identity"); }

// The vesk.asyncio client's engine: script calls made on the event loop's
// thread and completed by worker threads, handed back through a descriptor the
// loop watches. Futures are made, kept and completed here, on the loop's
// thread with the interpreter lock held; the lock is released only to hand
// requests over and to take completions.
class AsyncClientCore {
public:
    AsyncClientCore(const NativeClient& client, std::size_t workers, std::size_t max_batch)
        : client_(client), log_queue_(&client.log_queue()) {
        std::shared_ptr<vesk::RedisClient> core = client.core();
        if (!core) throw vesk::Error(vesk::ErrorKind::connection, false, "Client is closed");
        dispatcher_ = std::make_unique<vesk::AsyncDispatcher>(std::move(core), workers, max_batch);
    }

    // Runs once the loop's reader, which holds the core, is gone. Never waits
    // on the network: a batch still being sent (of calls given up since) is
    // waited for on a thread of its own, which then closes the descriptor.
    ~AsyncClientCore() {
        py::gil_scoped_release release;
        vesk::AsyncDispatcher::discard(std::move(dispatcher_));
    }

    AsyncClientCore(const AsyncClientCore&) = delete;
    AsyncClientCore& operator=(const AsyncClientCore&) = delete;

    // Makes futures on `loop` and drains completions there from now on;
    // `self` is this core's Python object. The loop's reader keeps the core
    // alive until it is removed; the scheduled flush refers to it weakly.
    void bind(py::object loop, py::object self) {
        create_future_ = loop.attr("create_future");
        call_soon_ = loop.attr("call_soon");
        flush_ = py::cpp_function([core = py::weakref(self)]() {
            py::object alive = core();
            if (!alive.is_none()) alive.cast<AsyncClientCore&>().flush();
        });
        loop.attr("add_reader")(fileno(), self.attr("drain"));
    }

    // Converts the call's arguments now (raising TypeError for a wrong type)
    // and returns the future of its outcome. Calls made before the loop next
    // runs its callbacks are handed over together.
    py::object call(const std::string& sha, py::handle source, py::handle keys, py::handle args,
                    py::handle identity, py::handle key_prefix) {
        if (closed_) throw vesk::Error(vesk::ErrorKind::connection, false, "Client is closed");
        vesk::AsyncRequest request{
            next_id_, script(sha, source),
            vesk::ScriptCall{client_.server_keys(texts(keys, "keys", false), optional_identity(identity),
                                                 optional_text(key_prefix, "key_prefix")),
                             texts(args, "args", true)}};
        py::object future = create_future_();
        pending_.emplace(next_id_++, future);
        if (queued_.empty()) call_soon_(flush_);
        queued_.push_back(std::move(request));
        return future;
    }

    // Hands the queued calls over; a call cancelled meanwhile is never sent.
    void flush() {
        if (closed_) return;
        std::vector<vesk::AsyncRequest> live;
        live.reserve(queued_.size());
        for (vesk::AsyncRequest& request : queued_) {
            auto found = pending_.find(request.id);
            if (found == pending_.end()) continue;
            if (found->second.attr("cancelled")().cast<bool>()) {
                pending_.erase(found);
                continue;
            }
            live.push_back(std::move(request));
        }
        queued_.clear();
        if (live.empty()) return;
        vesk::AsyncDispatcher& dispatcher = *dispatcher_;
        py::gil_scoped_release release;
        dispatcher.submit(std::move(live));
    }

    // Completes the futures of every call that ended (a cancelled one's
    // outcome goes nowhere), then forwards the lines logged. The futures are
    // completed first, so that a KeyboardInterrupt raised while the lines are
    // logged, which leaves through the loop, loses no outcome; their awaiting
    // tasks resume only after this returns.
    void drain() {
        std::vector<vesk::AsyncCompletion> done;
        {
            py::gil_scoped_release release;
            done = dispatcher_->take_completions();
        }
        for (vesk::AsyncCompletion& completion : done) {
            const py::object future = take_open_future(completion.id);
            if (!future) continue;
            if (completion.failure) {
                future.attr("set_exception")(vesk::python::error_object(*completion.failure));
            } else {
                future.attr("set_result")(vesk::python::reply_object(*completion.reply));
            }
        }
        log_queue_->emit_pending(python_logger_name);
    }

    int fileno() const { return dispatcher_->completion_fd(); }

    // Refuses new calls and fails the ones not handed over yet.
    void stop_taking_calls() {
        closed_ = true;
        for (const vesk::AsyncRequest& request : queued_) fail(request.id);
        queued_.clear();
    }

    // Fails every call still pending (after close: none will complete).
    void fail_pending() {
        std::vector<std::uint64_t> ids;
        for (const auto& entry : pending_) ids.push_back(entry.first);
        for (std::uint64_t id : ids) fail(id);
    }

    // Fails queued calls, waits for the batches being sent, frees the workers.
    void close() {
        vesk::AsyncDispatcher& dispatcher = *dispatcher_;
        py::gil_scoped_release release;
        dispatcher.close();
    }

private:
    // The future of call `id`, no longer pending; null when the call is
    // unknown or its future is done already (cancelled, say).
    py::object take_open_future(std::uint64_t id) {
        auto found = pending_.find(id);
        if (found == pending_.end()) return py::object();
        py::object future = std::move(found->second);
        pending_.erase(found);
        if (future.attr("done")().cast<bool>()) return py::object();
        return future;
    }

    void fail(std::uint64_t id) {
        const py::object future = take_open_future(id);
        if (!future) return;
        future.attr("set_exception")(
            vesk::python::error_object(vesk::Error(vesk::ErrorKind::connection, false, "Client is closed")));
    }

    // Scripts are kept by digest, so that a request shares its script's text
    // instead of copying it.
    std::shared_ptr<const vesk::OwnedScript> script(const std::string& sha, py::handle source) {
        auto found = scripts_.find(sha);
        if (found != scripts_.end()) return found->second;
        if (scripts_.size() >= 1024) scripts_.clear();
        auto owned = std::make_shared<const vesk::OwnedScript>(
            vesk::OwnedScript{sha, std::string(text_view(source, "source"))});
        scripts_.emplace(sha, owned);
        return owned;
    }

    const NativeClient& client_;
    vesk::python::PythonLogQueue* log_queue_;
    std::unique_ptr<vesk::AsyncDispatcher> dispatcher_;
    std::unordered_map<std::string, std::shared_ptr<const vesk::OwnedScript>> scripts_;
    py::object create_future_;
    py::object call_soon_;
    py::object flush_;
    std::unordered_map<std::uint64_t, py::object> pending_;  // futures of calls made, by id
    std::vector<vesk::AsyncRequest> queued_;                 // calls not handed over yet
    std::uint64_t next_id_ = 0;
    bool closed_ = false;
};


py::dict stats_object(const vesk::ClientStats& stats) {
    py::dict result;
    result["calls"] = stats.calls;
    result["failures"] = stats.failures;
    result["retries"] = stats.retries;
    result["reopens"] = stats.reopens;
    result["reloads"] = stats.reloads;
    py::list breakers;
    for (const vesk::BreakerStats& breaker : stats.breakers) {
        breakers.append(py::make_tuple(breaker.address, vesk::to_string(breaker.state), breaker.opened, breaker.closed));
    }
    result["breakers"] = breakers;
    return result;
}

}  // namespace

PYBIND11_MODULE(_native, m) {
    m.doc() = "The native engine under the vesk package: one client over a pool of blocking connections.";
    vesk::python::load_error_classes();
    vesk::python::on_main_thread();
    m.attr("HAS_TLS") = vesk::tls_available();
    m.attr("TLS_UNAVAILABLE_REASON") = vesk::tls_unavailable_reason();

    py::register_local_exception_translator([](std::exception_ptr failure) {
        try {
            if (failure) std::rethrow_exception(failure);
        } catch (const vesk::Error& error) {
            py::object instance = vesk::python::error_object(error);
            PyErr_SetObject(vesk::python::error_class(error.kind()).ptr(), instance.ptr());
        }
    });

    py::class_<NativeClient>(m, "NativeClient")
        .def(py::init([](const std::string& host, int port, const std::string& unix_socket_path, int pool_size,
                         int connect_timeout_ms, int reply_timeout_ms, const std::string& username,
                         std::optional<std::string> password, int db, const std::string& client_name,
                         int retry_attempts, int retry_delay_ms, bool tls, const std::string& tls_ca_file,
                         const std::string& tls_ca_path, const std::string& tls_cert_file,
                         const std::string& tls_key_file, const std::string& tls_server_name, bool tls_verify,
                         std::string key_prefix, bool cluster_keys, const std::string& debug_log_file,
                         const std::vector<std::pair<std::string, int>>& cluster_nodes,
                         const std::vector<std::pair<std::string, int>>& sentinels, const std::string& service_name,
                         const std::string& sentinel_username, std::optional<std::string> sentinel_password,
                         bool connect_lazily, int breaker_failures, int breaker_cooldown_ms) {
                 if (pool_size < 1) throw py::value_error("pool_size must be at least 1");
                 if (retry_attempts < 1) throw py::value_error("retry_attempts must be at least 1");
                 if (breaker_failures < 0) throw py::value_error("breaker_failures must be at least 0");
                 if (breaker_cooldown_ms < 1) throw py::value_error("breaker_cooldown_ms must be at least 1");
                 vesk::ConnectionSettings settings;
                 settings.host = host;
                 settings.port = port;
                 settings.unix_socket_path = unix_socket_path;
                 settings.connect_timeout_ms = connect_timeout_ms;
                 settings.reply_timeout_ms = reply_timeout_ms;
                 settings.username = username;
                 settings.password = std::move(password);
                 settings.db = db;
                 settings.client_name = client_name;
                 settings.confirm_on_open = true;
                 settings.trust_idle_connection_for = std::chrono::milliseconds(1);
                 if (tls) {
                     vesk::TlsSettings tls_settings;
                     tls_settings.ca_file = tls_ca_file;
                     tls_settings.ca_path = tls_ca_path;
                     tls_settings.cert_file = tls_cert_file;
                     tls_settings.key_file = tls_key_file;
                     tls_settings.server_name = tls_server_name;
                     tls_settings.verify = tls_verify;
                     settings.tls = std::make_shared<const vesk::TlsContext>(tls_settings);
                 }
                 Servers servers;
                 servers.cluster_seeds = node_addresses(cluster_nodes);
                 servers.sentinels = node_addresses(sentinels);
                 servers.service_name = service_name;
                 // Sentinels are reached as the servers are, with their own credentials.
                 servers.sentinel_settings = settings;
                 servers.sentinel_settings.username = sentinel_username;
                 servers.sentinel_settings.password = std::move(sentinel_password);
                 servers.sentinel_settings.db = 0;
                 vesk::RetryPolicy retry{retry_attempts, retry_delay_ms};
                 // A reply that came but cannot be read is the server's answer: the command ran.
                 retry.unreadable_reply_is_final = true;
                 retry.breaker.failures = breaker_failures;
                 retry.breaker.cooldown = std::chrono::milliseconds(breaker_cooldown_ms);
                 return std::make_unique<NativeClient>(std::move(settings), pool_size, retry, std::move(key_prefix),
                                                       cluster_keys, debug_log_file, std::move(servers), connect_lazily);
             }),
             py::kw_only(), py::arg("host") = "127.0.0.1", py::arg("port") = 6379, py::arg("unix_socket_path") = "",
             py::arg("pool_size") = 4, py::arg("connect_timeout_ms") = 1000, py::arg("reply_timeout_ms") = 1000,
             py::arg("username") = "", py::arg("password") = py::none(), py::arg("db") = 0,
             py::arg("client_name") = "", py::arg("retry_attempts") = 3, py::arg("retry_delay_ms") = 50,
             py::arg("tls") = false, py::arg("tls_ca_file") = "", py::arg("tls_ca_path") = "",
             py::arg("tls_cert_file") = "", py::arg("tls_key_file") = "", py::arg("tls_server_name") = "",
             py::arg("tls_verify") = true, py::arg("key_prefix") = "", py::arg("cluster_keys") = false,
             py::arg("debug_log_file") = "", py::arg("cluster_nodes") = std::vector<std::pair<std::string, int>>{},
             py::arg("sentinels") = std::vector<std::pair<std::string, int>>{}, py::arg("service_name") = "",
             py::arg("sentinel_username") = "", py::arg("sentinel_password") = py::none(),
             py::arg("connect_lazily") = false, py::arg("breaker_failures") = 0, py::arg("breaker_cooldown_ms") = 1000,
             py::call_guard<py::gil_scoped_release>())
        .def("ping",
             [](NativeClient& self) {
                 return self.call_unless_refused(nullptr, [](vesk::RedisClient& client) { return client.ping(); });
             })
        .def(
            "load",
            [](NativeClient& self, const py::bytes& source) {
                const std::string_view text = text_view(source, "source");
                return self.call_unless_refused(
                    nullptr, [&](vesk::RedisClient& client) { return client.load_script(std::string(text)); });
            },
            py::arg("source"), py::pos_only())
        .def(
            "run",
            [](NativeClient& self, const std::string& sha, const py::bytes& source, py::handle keys, py::handle args,
               py::handle identity, py::handle key_prefix) {
                vesk::ScriptCall call{self.server_keys(texts(keys, "keys", false), optional_identity(identity),
                                                       optional_text(key_prefix, "key_prefix")),
                                      texts(args, "args", true)};
                const vesk::ScriptSource script{sha, text_view(source, "source")};
                vesk::ReplyPtr reply = self.call_unless_refused(
                    &call.keys, [&](vesk::RedisClient& client) { return vesk::run_script(client, script, call); });
                return vesk::python::reply_object(*reply);
            },
            py::arg("sha"), py::arg("source"), py::arg("keys"), py::arg("args"), py::arg("identity") = py::none(),
            py::arg("key_prefix") = py::none())
        .def(
            "run_many",
            [](NativeClient& self, const std::string& sha, const py::bytes& source, py::handle calls,
               py::handle identity, py::handle key_prefix) {
                const std::optional<std::string> shared_identity = optional_identity(identity);
                const std::optional<std::string> prefix = optional_text(key_prefix, "key_prefix");
                std::vector<vesk::ScriptCall> batch;
                for (py::handle item : py::iter(calls)) {
                    const py::tuple pair = py::reinterpret_borrow<py::object>(item).cast<py::tuple>();
                    if (pair.size() != 2) throw py::type_error("each call must be a (keys, args) pair");
                    batch.push_back({self.server_keys(texts(pair[0], "keys", false), shared_identity, prefix),
                                     texts(pair[1], "args", true)});
                }
                const vesk::ScriptSource script{sha, text_view(source, "source")};
                std::vector<vesk::CallOutcome> outcomes = self.call_unless_refused(
                    nullptr, [&](vesk::RedisClient& client) { return vesk::run_script_batch(client, script, batch); });
                py::list results(outcomes.size());
                for (std::size_t i = 0; i < outcomes.size(); ++i) {
                    results[i] = outcomes[i].failure ? vesk::python::error_object(*outcomes[i].failure)
                                                     : vesk::python::reply_object(*outcomes[i].reply);
                }
                return results;
            },
            py::arg("sha"), py::arg("source"), py::arg("calls"), py::arg("identity") = py::none(),
            py::arg("key_prefix") = py::none())
        .def(
            "hashed_keys",
            [](NativeClient& self, py::handle keys, py::handle identity) {
                std::vector<std::string> hashed = self.server_keys(texts(keys, "keys", false), optional_identity(identity));
                py::list result(hashed.size());
                for (std::size_t i = 0; i < hashed.size(); ++i) result[i] = py::bytes(hashed[i]);
                return result;
            },
            py::arg("keys"), py::arg("identity") = py::none())
        .def("stats", [](NativeClient& self) {
            return stats_object(self.call([](vesk::RedisClient& client) { return client.stats(); }));
        })
        .def("close", &NativeClient::close);

    py::class_<AsyncClientCore>(m, "AsyncClientCore")
        .def(py::init<const NativeClient&, std::size_t, std::size_t>(), py::arg("client"), py::arg("workers") = 2,
             py::arg("max_batch") = 512, py::keep_alive<1, 2>())
        .def("bind", &AsyncClientCore::bind, py::arg("loop"), py::arg("core"))
        .def("call", &AsyncClientCore::call, py::arg("sha"), py::arg("source"), py::arg("keys"), py::arg("args"),
             py::arg("identity") = py::none(), py::arg("key_prefix") = py::none())
        .def("flush", &AsyncClientCore::flush)
        .def("drain", &AsyncClientCore::drain)
        .def("fileno", &AsyncClientCore::fileno)
        .def("stop_taking_calls", &AsyncClientCore::stop_taking_calls)
        .def("fail_pending", &AsyncClientCore::fail_pending)
        .def("close", &AsyncClientCore::close);
}
