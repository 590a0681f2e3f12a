/*
 * Exposes the in-process policy engine to Python, so that a compiled policy can be run without a
 * server. Each `run` call builds one request from its arguments and hands it to the engine with
 * the policy's layout; `keys`, `identity_count` and `clear` work on the store those runs share.
 * The shared_ptr holder lets a LimiterCore co-own an engine that Python made.
 */
#include "local_binding.hpp"

#include <pybind11/stl.h>

#include <memory>
#include <string>

#include "limiter_binding.hpp"
#include "local_policy.hpp"
#include "python_text.hpp"

namespace py = pybind11;

namespace vesk::python {

void bind_local(py::module_& module) {
    py::class_<LocalPolicyEngine, std::shared_ptr<LocalPolicyEngine>>(module, "LocalEngine")
        .def(py::init([](long long max_identities) {
                 // Checked while still signed: cast to size_t, -1 would become a huge limit.
                 if (max_identities < 1) throw py::value_error("max_identities must be at least 1");
                 return std::make_shared<LocalPolicyEngine>(static_cast<std::size_t>(max_identities));
             }),
             py::arg("max_identities"))
        .def(
            "run",
            [](LocalPolicyEngine& engine, const CompiledPolicy& policy, int mode, const py::bytes& identity,
               long long cost, const std::string& request, bool remember, long long now_us) {
                // Keeps the cast below within the enumerators: 0 or 5 raises ValueError before the
                // engine is touched.
                if (mode < static_cast<int>(PolicyOperation::hit) || mode > static_cast<int>(PolicyOperation::refund)) {
                    throw py::value_error("mode must be 1 (hit), 2 (peek), 3 (reset) or 4 (refund)");
                }
                // The identity is viewed, not copied; the caller's bytes object outlives this
                // synchronous run.
                const PolicyRequest request_of{static_cast<PolicyOperation>(mode), text_view(identity, "identity"), cost,
                                               request, remember, now_us};
                return engine.run(policy.layout, request_of);
            },
            py::arg("policy"), py::arg("mode"), py::arg("identity"), py::arg("cost"), py::arg("request"),
            py::arg("remember"), py::arg("now_us"),
            "One operation's reply, as the policy script's (now_us 0: the system clock).")
        .def(
            "keys",
            [](const LocalPolicyEngine& engine) {
                py::list keys;
                for (const StoredKey& key : const_cast<LocalPolicyEngine&>(engine).store().keys()) {
                    // The key goes out as bytes because an identity need not be valid UTF-8, which
                    // a str would require.
                    keys.append(py::make_tuple(py::bytes(key.key), key.value, key.ttl_ms));
                }
                return keys;
            },
            "Every live key: (identity and suffix, its value as text, milliseconds left).")
        .def("identity_count", [](LocalPolicyEngine& engine) { return engine.store().identity_count(); })
        .def("clear", [](LocalPolicyEngine& engine) { engine.store().clear(); });
}

}  // namespace vesk::python
