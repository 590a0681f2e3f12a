#pragma once

// Running client work with the interpreter lock released, for both modules.

#include <pybind11/pybind11.h>

#include "interrupt.hpp"
#include "errors.hpp"

namespace vesk::python {

// The interrupt check of a waiting call on the main thread: runs pending
// signal handlers. When one raises, its exception stays set on this thread
// for call_without_gil to throw once the call has unwound.
inline bool signal_handler_raised() {
    pybind11::gil_scoped_acquire hold;
    return PyErr_CheckSignals() != 0;
}

// True on the thread that runs Python's signal handlers.
inline bool on_main_thread() {
    static const unsigned long main_thread_id = pybind11::module_::import("threading")
                                                    .attr("main_thread")()
                                                    .attr("ident")
                                                    .cast<unsigned long>();
    return PyThread_get_thread_ident() == main_thread_id;
}

// Runs `work` with the interpreter lock released; on the main thread its
// waits end early when a signal handler raises, and that exception is thrown
// here. Must be called with the lock held; returns with it held.
template <typename Work>
auto call_without_gil(Work&& work) -> decltype(work()) {
    const bool interruptible = on_main_thread();
    try {
        pybind11::gil_scoped_release release;
        InterruptCheckScope interrupt_check(interruptible ? &signal_handler_raised : nullptr);
        return work();
    } catch (const Interrupted&) {
        throw pybind11::error_already_set();
    }
}

}  // namespace vesk::python
