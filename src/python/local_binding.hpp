#pragma once

// vesk._native.LocalEngine: the in-process policy engine (local_policy.hpp),
// for vesk.Limiter's local backend and on_error="local", and for tests that
// compare its raw replies with the script's.

#include <pybind11/pybind11.h>

namespace vesk::python {

void bind_local(pybind11::module_& module);

}  // namespace vesk::python
