#pragma once

// vesk.asyncio's engine binding: vesk._native.LoopEngine, one per event loop
// a client is used in, with the loop's own thread doing every read and
// write (see vesk::LoopEngine). Everything here runs on that loop's thread
// with the interpreter lock held.
//
// Other bindings of this module (a native limiter) start calls through the
// entry points below with their own CallCompletion, so that the call's
// result is what they make of the reply rather than the reply object.

#include <hiredis/hiredis.h>
#include <pybind11/pybind11.h>

#include <memory>
#include <string_view>
#include <vector>

#include "errors.hpp"
#include "script_runner.hpp"

namespace vesk::python {

// Turns one call's outcome into its result. result() gets the
// script's reply (never an error reply: the server's error answers and every
// other failure go to failure(), after the retry policy had its say).
// Either may throw pybind11::error_already_set: the call then gets that
// exception. Called on the loop's thread, with the lock held, once per call.
struct CallCompletion {
    virtual ~CallCompletion() = default;
    virtual pybind11::object result(const redisReply& reply) = 0;
    virtual pybind11::object failure(const Error& error) = 0;
};

class AsyncEngine;

// The engine behind a vesk._native.LoopEngine object (what
// vesk.asyncio.Client._engine() returns on the running loop). Throws
// TypeError for anything else.
AsyncEngine& engine_of(pybind11::handle engine);

// The script of digest `sha`, shared by every call of this engine that runs it.
std::shared_ptr<const OwnedScript> engine_script(AsyncEngine& engine, std::string_view sha, std::string_view text);

// Makes one run of `script` with `call` (keys already as the server sees
// them) and returns its PendingCall: `completion`'s result, or its exception.
// The call is sent now, or (`lazy`) when first awaited; `owner` is kept alive
// until it is done. A call whose keys span cluster slots fails at once.
// Raises vesk.ConnectionError ("Client is closed") once the engine is closed.
pybind11::object start_call(AsyncEngine& engine, std::shared_ptr<const OwnedScript> script, ScriptCall call,
                            std::shared_ptr<CallCompletion> completion, pybind11::handle owner = pybind11::none(),
                            bool lazy = false);

// Runs of `script`, one per call with the completion of the same place, as
// one batch sent now (counted once, and once per server by its breaker); each
// call's PendingCall in the call's place. A call sent whose reply never came
// is not sent again (as vesk.Client.run_many).
pybind11::list start_calls(AsyncEngine& engine, const std::shared_ptr<const OwnedScript>& script,
                           std::vector<ScriptCall> calls, std::vector<std::shared_ptr<CallCompletion>> completions);

// The same for a batch, sent now: the PendingCall's result is a list with one item per
// call, `completion`'s result or, where it threw (or the call failed and
// failure() threw), the exception instance in its place. An item sent whose
// reply never came is not sent again (as vesk.Client.run_many).
pybind11::object start_batch(AsyncEngine& engine, std::shared_ptr<const OwnedScript> script,
                             std::vector<ScriptCall> calls, std::shared_ptr<CallCompletion> completion);

// Adds LoopEngine to the module.
void bind_asyncio(pybind11::module_& m);

}  // namespace vesk::python
