// The _vesk_core extension: binds vesk::RedisClient as RedisClient.
//
// The bindings only convert: arguments are taken out of Python objects with
// the interpreter lock held, the client's work (waiting for a connection,
// network I/O, retry waits, logging) runs with the lock released, and the
// result is turned into a Python object once the lock is held again.
// Construction and destruction keep the lock. On the main thread, waits are
// cut short when a signal handler raises (Ctrl-C's KeyboardInterrupt), and
// that exception reaches the caller.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "redis_client.hpp"
#include "without_gil.hpp"

namespace py = pybind11;

namespace {

using vesk::RedisClient;
using IntegerList = std::vector<long long>;
using KeyList = std::vector<std::string>;

// Runs `operation` on the client of `self` with the interpreter lock
// released; the lock is held again before the result is converted.
// `self` is null when None is passed through the class. For an instance whose
// __init__ never ran (made with RedisClient.__new__), pybind11 hands over
// uninitialised storage that it never registered as an instance, so only a
// registered pointer is a built client. Must be called with the lock held.
template <typename Operation>
auto run_without_gil(RedisClient* self, Operation&& operation) {
    static const py::detail::type_info* const client_type = py::detail::get_type_info(typeid(RedisClient));
    if (self == nullptr || !py::detail::get_object_handle(self, client_type)) {
        throw py::type_error("RedisClient.__init__() was not called on this instance");
    }
    return vesk::python::call_without_gil([&] { return operation(*self); });
}

}  // namespace

PYBIND11_MODULE(_vesk_core, m) {
    m.doc() = "Vesk Core: High-performance C++ Rate Limiter Engine";
    vesk::python::on_main_thread();  // learns the main thread while the module is imported

    py::class_<RedisClient>(m, "RedisClient")
        .def(py::init<const std::string&, int, int, int, const std::string&, bool>(),
             py::arg("host") = "127.0.0.1", py::arg("port") = 6379, py::arg("pool_size") = 5,
             py::arg("timeout_ms") = 200, py::arg("log_file") = "vesk_debug.log",
             py::arg("enable_console_logging") = false, "Initialize Redis Connection Pool")
        .def(
            "ping", [](RedisClient* self) { return run_without_gil(self, [](RedisClient& client) { return client.ping(); }); },
            "Thread-safe PING")
        .def(
            "load_script",
            [](RedisClient* self, const std::string& script_content) {
                return run_without_gil(self, [&](RedisClient& client) { return client.load_script(script_content); });
            },
            "Cache Lua script on Redis. Returns SHA1.")
        .def(
            "eval_sha",
            [](RedisClient* self, const std::string& sha, const KeyList& keys, const IntegerList& args) {
                return run_without_gil(self, [&](RedisClient& client) { return client.eval_sha(sha, keys, args); });
            },
            "Execute cached script by SHA1.")
        .def(
            "eval_script",
            [](RedisClient* self, const std::string& script_sha, const std::string& script_content,
               const KeyList& keys, const IntegerList& args, const std::string& key_prefix) {
                return run_without_gil(self, [&](RedisClient& client) {
                    return client.eval_script(script_sha, script_content, keys, args, key_prefix);
                });
            },
            "Execute with automatic fallback (EVALSHA -> SCRIPT LOAD -> EVALSHA). Hashing is performed internally.",
            py::arg("script_sha"), py::arg("script_content"), py::arg("keys"), py::arg("args"),
            py::arg("key_prefix") = "");
}
