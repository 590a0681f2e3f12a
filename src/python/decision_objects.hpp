#pragma once

// vesk.decision's Decision and LimitState made natively: the classes are the
// Python ones (frozen dataclasses with slots), their instances filled slot by
// slot without running Python code. Call with the interpreter lock held.

#include <pybind11/pybind11.h>

#include "policy_call.hpp"

namespace vesk::python {

// Learns the two classes' slot layout, and the function giving a limit's
// header label and window in whole seconds; vesk.decision calls it once.
void register_decision_types(pybind11::handle decision, pybind11::handle limit_state, pybind11::handle header_parts);

// The Decision of `outcome` under `limits` (the policy's Limit objects, in
// order); `lease` is None or the lease's id; `fallback` and `error` are
// Decision's fields (None, or "local" and the failure it stood in for).
pybind11::object decision_object(const PolicyOutcome& outcome, pybind11::handle limits, pybind11::handle lease,
                                 pybind11::handle fallback = pybind11::none(), pybind11::handle error = pybind11::none());

// Decision.headers(legacy=...), for any Decision.
pybind11::dict decision_headers(pybind11::handle decision, bool legacy);

}  // namespace vesk::python
