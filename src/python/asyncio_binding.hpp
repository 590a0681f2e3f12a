#pragma once

// The vesk.asyncio client's engine: script calls made on the event loop's
// thread and completed by worker threads, handed back through a descriptor the
// loop watches. Futures are made, kept and completed here, on the loop's
// thread with the interpreter lock held; the lock is released only to hand
// requests over and to take completions.

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "async_dispatcher.hpp"
#include "native_client.hpp"
#include "python_log_queue.hpp"

namespace vesk::python {

// Turns a call's outcome into its future's result: by default the reply as a
// Python object and the failure as a vesk error; a limiter makes a Decision.
// Runs on the loop's thread with the interpreter lock held; a Python error it
// raises (py::error_already_set) becomes the future's exception.
class CallCompletion {
public:
    virtual ~CallCompletion() = default;
    virtual pybind11::object result(const redisReply& reply) = 0;
    virtual pybind11::object failure(const Error& error) = 0;
};

class AsyncClientCore {
public:
    AsyncClientCore(const NativeClient& client, std::size_t workers, std::size_t max_batch);
    // Runs once the loop's reader, which holds the core, is gone. Never waits
    // on the network: a batch still being sent (of calls given up since) is
    // waited for on a thread of its own, which then closes the descriptor.
    ~AsyncClientCore();

    AsyncClientCore(const AsyncClientCore&) = delete;
    AsyncClientCore& operator=(const AsyncClientCore&) = delete;

    // Makes futures on `loop` and drains completions there from now on;
    // `self` is this core's Python object. The loop's reader keeps the core
    // alive until it is removed; the scheduled flush refers to it weakly.
    void bind(pybind11::object loop, pybind11::object self);

    // Converts the call's arguments now (raising TypeError for a wrong type)
    // and returns the future of its outcome. Calls made before the loop next
    // runs its callbacks are handed over together.
    pybind11::object call(const std::string& sha, pybind11::handle source, pybind11::handle keys,
                          pybind11::handle args, pybind11::handle identity, pybind11::handle key_prefix);

    // The future of a call built natively, whose outcome `completion` turns
    // into the future's result (or exception).
    pybind11::object submit(const std::string& sha, std::string_view source, ScriptCall call,
                            std::shared_ptr<CallCompletion> completion);

    // Hands the queued calls over; a call cancelled meanwhile is never sent.
    void flush();

    // Completes the futures of every call that ended (a cancelled one's
    // outcome goes nowhere), then forwards the lines logged. The futures are
    // completed first, so that a KeyboardInterrupt raised while the lines are
    // logged, which leaves through the loop, loses no outcome; their awaiting
    // tasks resume only after this returns.
    void drain();

    int fileno() const { return dispatcher_->completion_fd(); }

    // Refuses new calls and fails the ones not handed over yet.
    void stop_taking_calls();

    // Fails every call still pending (after close: none will complete).
    void fail_pending();

    // Fails queued calls, waits for the batches being sent, frees the workers.
    void close();

private:
    struct Pending {
        pybind11::object future;
        std::shared_ptr<CallCompletion> completion;  // null: the reply object, or the error
    };

    pybind11::object enqueue(AsyncRequest request, std::shared_ptr<CallCompletion> completion);
    // The call `id`, no longer pending; its future null when the call is
    // unknown or its future is done already (cancelled, say).
    Pending take_open(std::uint64_t id);
    void fail(std::uint64_t id);
    // Scripts are kept by digest, so that a request shares its script's text
    // instead of copying it.
    std::shared_ptr<const OwnedScript> script(const std::string& sha, std::string_view source);

    const NativeClient& client_;
    PythonLogQueue* log_queue_;
    std::unique_ptr<AsyncDispatcher> dispatcher_;
    std::unordered_map<std::string, std::shared_ptr<const OwnedScript>> scripts_;
    pybind11::object create_future_;
    pybind11::object call_soon_;
    pybind11::object flush_;
    std::unordered_map<std::uint64_t, Pending> pending_;  // calls made, by id
    std::vector<AsyncRequest> queued_;                     // calls not handed over yet
    std::uint64_t next_id_ = 0;
    bool closed_ = false;
};

void bind_asyncio(pybind11::module_& module);

}  // namespace vesk::python
