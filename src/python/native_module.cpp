// The vesk._native extension: the production client of the vesk package on
// the shared client core. It only converts: arguments are taken out of
// Python objects with the interpreter lock held, the core's work (waiting
// for a connection, I/O, retry waits, logging) runs with the lock released,
// and results, failures and log lines become Python objects once the lock is
// held again.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "asyncio_binding.hpp"
#include "engine_method.hpp"
#include "fast_call.hpp"
#include "limiter_binding.hpp"
#include "local_binding.hpp"
#include "native_client.hpp"
#include "python_text.hpp"
#include "redis_client.hpp"
#include "reply_objects.hpp"
#include "script_runner.hpp"
#include "tls.hpp"

namespace py = pybind11;

namespace {

using vesk::python::call_without_gil;
using vesk::python::NativeClient;
using vesk::python::node_addresses;
using vesk::python::optional_identity;
using vesk::python::optional_text;
using vesk::python::python_logger_name;
using vesk::python::Servers;
using vesk::python::text_view;
using vesk::python::texts;

// Builds Python objects throughout, so it must run with the interpreter lock held; the core's
// stats are taken first and passed in as a plain C++ value. Each breaker becomes a tuple read by
// position: address, state as text, times opened, times closed, in the order the core lists them.
// With no breakers the key is still there, holding an empty list.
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

// NativeClient.run(sha, source, keys, args, identity, key_prefix): the
// client's per-call path, bound without pybind11's dispatcher.
PyObject* fast_run(PyObject* self, PyObject* const* args, Py_ssize_t count) {
    // The interpreter calls this function directly, so there is no pybind11 dispatcher around it
    // to turn a C++ exception into a Python one. The whole body, which throws py::type_error among
    // others, therefore runs inside fast_entry.
    return vesk::python::fast_entry([&] {
        // Positions 0 to 5 are read below with no further bounds check, so the count has to be
        // checked before the first of them is touched.
        vesk::python::expect_arguments("run", count, 6);
        NativeClient& client = py::handle(self).cast<NativeClient&>();
        // A raw call gets no type checks from a signature. In load and run_many the py::bytes
        // parameter does this job.
        if (!PyBytes_Check(args[1])) throw py::type_error("source must be bytes");
        vesk::ScriptCall call{client.server_keys(texts(args[2], "keys", false), optional_identity(args[4]),
                                                 optional_text(args[5], "key_prefix")),
                              texts(args[3], "args", true)};
        // text_view gives views that own nothing: they point into the argument objects. The caller
        // holds those until this function returns, so the views last through the call but must not
        // be kept beyond it.
        const vesk::ScriptSource script{text_view(args[0], "sha"), text_view(args[1], "source")};
        // The lambda runs with the lock released, so it may use only the C++ values prepared
        // above, never a Python object. It can capture them by reference because the reply is
        // waited for here. run hands over its keys as the first argument, while ping, load and
        // run_many pass null.
        vesk::ReplyPtr reply = client.call_unless_refused(
            &call.keys, [&](vesk::RedisClient& core) { return vesk::run_script(core, script, call); });
        return vesk::python::reply_object(*reply);
    });
}

// METH_FASTCALL tells the interpreter the real signature, which differs from PyCFunction; the step
// through void (*)() keeps compilers from warning about the cast. The method object keeps a
// pointer to this definition, so it must live as long as the module and cannot be a local.
PyMethodDef run_definition{"run", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fast_run)), METH_FASTCALL,
                           "run(sha, source, keys, args, identity, key_prefix) -> reply"};

}  // namespace

PYBIND11_MODULE(_native, m) {
    m.doc() = "The native engine under the vesk package: one client over a pool of blocking connections.";
    // Done before anything is bound, since the translator below looks up the class for each error
    // kind.
    vesk::python::load_error_classes();
    vesk::python::on_main_thread();
    m.attr("HAS_TLS") = vesk::tls_available();
    m.attr("TLS_UNAVAILABLE_REASON") = vesk::tls_unavailable_reason();

    // Local to this module, so another extension's exceptions are not affected. Anything other
    // than a vesk::Error leaves the lambda again when rethrown, and pybind11 passes it to the next
    // translator; that is how py::value_error still becomes ValueError.
    py::register_local_exception_translator([](std::exception_ptr failure) {
        try {
            if (failure) std::rethrow_exception(failure);
        } catch (const vesk::Error& error) {
            py::object instance = vesk::python::error_object(error);
            PyErr_SetObject(vesk::python::error_class(error.kind()).ptr(), instance.ptr());
        }
    });

    py::class_<NativeClient> native_client(m, "NativeClient");
    // Added outside the def chain, so run has no argument names or defaults: Python code must pass
    // all six values by position, with None where there is no identity or prefix.
    vesk::python::add_fast_method(native_client, &run_definition);
    // The call guard releases the lock for the whole constructor body, after the arguments have
    // become C++ values. Nothing inside may touch a Python object. Throwing py::value_error is
    // still fine, because it is a C++ exception that becomes a Python error only once unwinding
    // has taken the lock back.
    native_client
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
                         bool lazy, int breaker_failures, int breaker_cooldown_ms) {
                 // The limits are checked before any settings are built. The cooldown is checked
                 // even when breaker_failures is 0, its default: breaker_failures=0 with
                 // breaker_cooldown_ms=0 still raises ValueError.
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
                 // This and the idle time below are fixed here, with no constructor argument to
                 // change them.
                 settings.confirm_on_open = true;
                 settings.trust_idle_connection_for = std::chrono::milliseconds(1);
                 // With tls false, the other tls_ arguments are ignored, even when given.
                 if (tls) {
                     vesk::TlsSettings tls_settings;
                     tls_settings.ca_file = tls_ca_file;
                     tls_settings.ca_path = tls_ca_path;
                     tls_settings.cert_file = tls_cert_file;
                     tls_settings.key_file = tls_key_file;
                     tls_settings.server_name = tls_server_name;
                     tls_settings.verify = tls_verify;
                     // Held by shared pointer, so the copy made for the sentinels below uses this
                     // same context, with its certificates and server name, instead of loading
                     // another.
                     settings.tls = std::make_shared<const vesk::TlsContext>(tls_settings);
                 }
                 Servers servers;
                 servers.cluster_seeds = node_addresses(cluster_nodes);
                 servers.sentinels = node_addresses(sentinels);
                 servers.service_name = service_name;
                 servers.lazy = lazy;
                 // Sentinels are reached as the servers are, with their own credentials.
                 servers.sentinel_settings = settings;
                 // The copy above brought the servers' credentials along. They are overwritten
                 // even when no sentinel ones were given, so the servers' password is not sent to
                 // a sentinel.
                 servers.sentinel_settings.username = sentinel_username;
                 servers.sentinel_settings.password = std::move(sentinel_password);
                 // Sentinels have no numbered databases to select: with db=3 the servers get 3 and
                 // the sentinels 0.
                 servers.sentinel_settings.db = 0;
                 vesk::RetryPolicy retry{retry_attempts, retry_delay_ms};
                 // A reply that came but cannot be read is the server's answer: the command ran.
                 retry.unreadable_reply_is_final = true;
                 retry.breaker.failures = breaker_failures;
                 retry.breaker.cooldown = std::chrono::milliseconds(breaker_cooldown_ms);
                 // settings is moved from here, so the sentinel copy has to be taken earlier.
                 return std::make_unique<NativeClient>(std::move(settings), pool_size, retry, std::move(key_prefix),
                                                       cluster_keys, debug_log_file, std::move(servers));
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
             py::arg("sentinel_username") = "", py::arg("sentinel_password") = py::none(), py::arg("lazy") = false,
             py::arg("breaker_failures") = 0, py::arg("breaker_cooldown_ms") = 1000,
             py::call_guard<py::gil_scoped_release>())
        .def("ping",
             [](NativeClient& self) {
                 return self.call_unless_refused(nullptr, [](vesk::RedisClient& client) { return client.ping(); });
             })
        .def(
            "load",
            [](NativeClient& self, const py::bytes& source) {
                // The view points into the bytes object, which is immutable and held by the
                // caller, so it can be read with the lock released.
                const std::string_view text = text_view(source, "source");
                return self.call_unless_refused(
                    nullptr, [&](vesk::RedisClient& client) { return client.load_script(std::string(text)); });
            },
            py::arg("source"), py::pos_only())
        .def(
            "run_many",
            [](NativeClient& self, const std::string& sha, const py::bytes& source, py::handle calls,
               py::handle identity, py::handle key_prefix) {
                const std::optional<std::string> shared_identity = optional_identity(identity);
                const std::optional<std::string> prefix = optional_text(key_prefix, "key_prefix");
                std::vector<vesk::ScriptCall> batch;
                // Every call is converted before anything is sent: if the third item is malformed,
                // the exception leaves with none of the batch run.
                for (py::handle item : py::iter(calls)) {
                    // The conversion accepts any iterable of two, such as a list, and not just a
                    // tuple.
                    const py::tuple pair = py::reinterpret_borrow<py::object>(item).cast<py::tuple>();
                    if (pair.size() != 2) throw py::type_error("each call must be a (keys, args) pair");
                    batch.push_back({self.server_keys(texts(pair[0], "keys", false), shared_identity, prefix),
                                     texts(pair[1], "args", true)});
                }
                const vesk::ScriptSource script{sha, text_view(source, "source")};
                std::vector<vesk::CallOutcome> outcomes = self.call_unless_refused(
                    nullptr, [&](vesk::RedisClient& client) { return vesk::run_script_batch(client, script, batch); });
                // The list starts with empty slots, and the loop must fill each one before Python
                // sees it.
                py::list results(outcomes.size());
                for (std::size_t i = 0; i < outcomes.size(); ++i) {
                    // A call's failure is placed in the list as an exception instance, not raised,
                    // so the other results are kept and the Python side has to check each item.
                    // The reply is dereferenced only when there is no failure.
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
                // Goes through the same server_keys as run and run_many, but takes no key_prefix
                // of its own.
                std::vector<std::string> hashed = self.server_keys(texts(keys, "keys", false), optional_identity(identity));
                py::list result(hashed.size());
                // Returned as bytes because a std::string would be decoded as UTF-8, which a key
                // need not be.
                for (std::size_t i = 0; i < hashed.size(); ++i) result[i] = py::bytes(hashed[i]);
                return result;
            },
            py::arg("keys"), py::arg("identity") = py::none())
        .def("stats", [](NativeClient& self) {
            // Only the C++ stats are fetched inside the call; the dict is built after it returns,
            // when the lock is held again.
            return stats_object(self.call([](vesk::RedisClient& client) { return client.stats(); }));
        })
        .def("close", &NativeClient::close);

    // These add their names to the same module, so the translator registered above serves their
    // functions too.
    vesk::python::bind_local(m);
    vesk::python::bind_limiter(m);

    vesk::python::bind_asyncio(m);
    vesk::python::bind_engine_method(m);
}
