#pragma once

// vesk._native.engine_method(entry, engines_attribute): a decorator for the
// per-call methods of vesk.asyncio's clients. Their common case (a running
// loop the instance already has an engine for) then runs without a Python
// frame: the instance's `engines_attribute` dict gives the running loop's
// engine, and `entry(engine, self, *parameters)` makes the call, each
// parameter of the decorated function passed in order, as given or by its
// default. Anywhere else (no running loop, no engine yet, arguments the
// function would not bind) the decorated function itself runs, so it stays
// the one definition of the method's behaviour, errors included.

#include <pybind11/pybind11.h>

namespace vesk::python {

// Adds engine_method and its type, EngineMethod, to the module.
void bind_engine_method(pybind11::module_& m);

}  // namespace vesk::python
