#pragma once

// vesk._native.PendingCall: the awaitable of one vesk.asyncio call, made and
// completed natively. It is both a coroutine (await it, or give it to
// asyncio.create_task) and an asyncio future (done, result, cancel,
// add_done_callback, ...): a task waiting on it is woken through the
// callback it added, which the engine may run directly, in the loop step
// that read the reply, instead of scheduling one loop callback per call.
//
// Everything here runs on the loop's thread with the interpreter lock held.

#include <pybind11/pybind11.h>

#include <memory>

namespace vesk::python {

// What starts a call made not started: it hands the call to its engine.
struct PendingStart {
    virtual ~PendingStart() = default;
    // `pending` is the call's own object. May throw.
    virtual void start(PyObject* pending) = 0;
};

// A new call of `loop`. With `start`, the call goes to its engine when it
// is first awaited (or a callback is added, or asyncio takes it as a future),
// as a coroutine's body would run; without, the caller has started it.
// `owner` is kept alive until the call is done.
pybind11::object new_pending_call(pybind11::handle loop, pybind11::handle owner, std::unique_ptr<PendingStart> start);

// A call of `loop` that can only fail, with `error` (an exception instance):
// started as new_pending_call's are, it fails in a later step of the loop, so
// the task awaiting it is suspended and woken by the loop as for any failure.
pybind11::object new_failing_call(pybind11::handle loop, pybind11::handle error);

// True once the call has its outcome or was cancelled.
bool pending_done(PyObject* pending) noexcept;
// Gives a call not done its outcome: `value` is the result, or the exception
// when `failed`. False when the call was done already (cancelled): nothing
// changes.
bool pending_settle(PyObject* pending, PyObject* value, bool failed) noexcept;
// True when callbacks wait for the outcome of this (done) call.
bool pending_has_callbacks(PyObject* pending) noexcept;
// Runs the done call's callbacks now, each in its context, as the loop
// would: an Exception is reported to the loop's exception handler, while
// KeyboardInterrupt and SystemExit propagate (pybind11::error_already_set)
// after the callbacks not run yet were scheduled with the loop.
void pending_run_callbacks(PyObject* pending);
// Schedules the done call's callbacks with the loop's call_soon, as asyncio's
// futures do. Never throws: a failure is reported as unraisable.
void pending_schedule_callbacks(PyObject* pending) noexcept;

// Adds PendingCall to the module.
void bind_pending_call(pybind11::module_& m);

}  // namespace vesk::python
