#include "asyncio_binding.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "fast_call.hpp"
#include "loop_engine.hpp"
#include "native_client.hpp"
#include "pending_call.hpp"
#include "python_text.hpp"
#include "reply_objects.hpp"

namespace py = pybind11;

namespace vesk::python {

namespace {

Error closed_error() { return Error(ErrorKind::connection, false, "Client is closed"); }

py::object call_object(PyObject* result) {
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// Runs `settle` (which completes a call); what it raises cannot reach
// anyone, so it is reported as unraisable.
template <typename Settle>
void settle_quietly(Settle&& settle) noexcept {
    try {
        settle();
    } catch (py::error_already_set& failure) {
        failure.discard_as_unraisable("vesk.asyncio completing a call");
    } catch (const std::exception& failure) {
        PyErr_SetString(PyExc_RuntimeError, failure.what());
        PyErr_WriteUnraisable(nullptr);
    }
}

// What a reply becomes without a CallCompletion.
enum class Conversion { reply, status_text, text };

py::object converted(Conversion conversion, const redisReply& reply) {
    switch (conversion) {
        case Conversion::reply:
            return reply_object(reply);
        case Conversion::status_text:
            return py::str(reply.type == REDIS_REPLY_STATUS ? std::string(reply.str, reply.len) : std::string("UNKNOWN"));
        case Conversion::text:
            return py::str(std::string(reply.str == nullptr ? "" : reply.str, reply.str == nullptr ? 0 : reply.len));
    }
    return py::none();
}

// Where the sinks report a call that got its outcome (the engine).
class Completions {
public:
    virtual ~Completions() = default;
    virtual void completed(PyObject* pending) noexcept = 0;
};

// One call's PendingCall.
class PendingSink final : public CallSink {
public:
    PendingSink(Completions& completions, py::object pending, std::shared_ptr<CallCompletion> completion,
                Conversion conversion)
        : completions_(completions), pending_(std::move(pending)), completion_(std::move(completion)),
          conversion_(conversion) {}

    bool abandoned() noexcept override { return pending_done(pending_.ptr()); }

    void succeed(const redisReply& reply) noexcept override {
        if (pending_done(pending_.ptr())) return;  // given up: the reply is dropped
        settle_quietly([&] {
            try {
                finish(completion_ ? completion_->result(reply) : converted(conversion_, reply), false);
            } catch (py::error_already_set& failure) {
                finish(failure.value(), true);
            }
        });
    }

    void fail(const Error& error) noexcept override {
        if (pending_done(pending_.ptr())) return;
        settle_quietly([&] {
            if (!completion_) {
                finish(error_object(error), true);
                return;
            }
            try {
                finish(completion_->failure(error), false);
            } catch (py::error_already_set& failure) {
                finish(failure.value(), true);
            }
        });
    }

private:
    void finish(py::handle value, bool failed) {
        if (pending_settle(pending_.ptr(), value.ptr(), failed)) completions_.completed(pending_.ptr());
    }

    Completions& completions_;
    py::object pending_;
    std::shared_ptr<CallCompletion> completion_;
    Conversion conversion_;
};

// A batch's PendingCall: a list of outcomes, given once the last call ends.
struct BatchState {
    Completions* completions;
    py::object pending;
    py::list outcomes;
    std::size_t remaining;
    std::shared_ptr<CallCompletion> completion;

    void settle(std::size_t index, py::object outcome) {
        outcomes[index] = std::move(outcome);
        if (--remaining != 0) return;
        if (pending_settle(pending.ptr(), outcomes.ptr(), false)) completions->completed(pending.ptr());
    }
};

class BatchItemSink final : public CallSink {
public:
    BatchItemSink(std::shared_ptr<BatchState> batch, std::size_t index) : batch_(std::move(batch)), index_(index) {}

    bool abandoned() noexcept override { return pending_done(batch_->pending.ptr()); }

    void succeed(const redisReply& reply) noexcept override {
        if (pending_done(batch_->pending.ptr())) return;  // given up: the reply is dropped
        settle_quietly([&] {
            py::object value;
            try {
                value = batch_->completion ? batch_->completion->result(reply) : reply_object(reply);
            } catch (py::error_already_set& failure) {
                value = py::reinterpret_borrow<py::object>(failure.value());
            }
            batch_->settle(index_, std::move(value));
        });
    }

    void fail(const Error& error) noexcept override {
        settle_quietly([&] {
            py::object value;
            try {
                value = batch_->completion ? batch_->completion->failure(error) : error_object(error);
            } catch (py::error_already_set& failure) {
                value = py::reinterpret_borrow<py::object>(failure.value());
            }
            batch_->settle(index_, std::move(value));
        });
    }

private:
    std::shared_ptr<BatchState> batch_;
    std::size_t index_;
};

}  // namespace

// One client's engine on one event loop: the loop's methods, looked up once,
// serve as the engine's host.
//
// The loop's callbacks into the engine (a socket ready, the flush, a timer)
// are steps: the calls a step completes are collected, and once the engine
// is done with the step their waiters' callbacks (the awaiting tasks) run
// right there, each in its context, rather than one loop callback per call
// later; the calls those tasks make are written halfway through (when there
// are many) and at the step's end.
// Calls completed anywhere else (a call failed at once, aclose, a callback
// run by a step) have their callbacks scheduled with the loop, as asyncio's
// futures do, so no step runs for ever.
class AsyncEngine final : public LoopHost, public Completions, public std::enable_shared_from_this<AsyncEngine> {
public:
    AsyncEngine(py::object client, py::object loop, std::size_t max_batch)
        : client_object_(std::move(client)), client_(client_object_.cast<NativeClient&>()), core_(client_.core()),
          log_queue_(&client_.log_queue()), loop_(std::move(loop)) {
        if (!core_) throw closed_error();
        call_soon_ = loop_.attr("call_soon");
        call_later_ = loop_.attr("call_later");
        is_closed_ = loop_.attr("is_closed");
        add_reader_ = loop_.attr("add_reader");
        remove_reader_ = loop_.attr("remove_reader");
        add_writer_ = loop_.attr("add_writer");
        remove_writer_ = loop_.attr("remove_writer");
        engine_ = std::make_unique<LoopEngine>(core_, *this, max_batch);
    }

    static std::shared_ptr<AsyncEngine> make(py::object client, py::object loop, std::size_t max_batch) {
        auto engine = std::make_shared<AsyncEngine>(std::move(client), std::move(loop), max_batch);
        // Callbacks the loop holds refer to the engine weakly: dropped, it is
        // never called back.
        const py::capsule token(new std::weak_ptr<AsyncEngine>(engine), [](void* token) {
            delete static_cast<std::weak_ptr<AsyncEngine>*>(token);
        });
        engine->flush_ = callback(&flush_definition, token);
        engine->wakeup_ = callback(&wakeup_definition, token);
        engine->readable_ = callback(&readable_definition, token);
        engine->writable_ = callback(&writable_definition, token);
        return engine;
    }

    // Stops watching the sockets (when the loop still runs) and closes them;
    // calls still pending get no outcome.
    ~AsyncEngine() override {
        settle_quietly([&] { unwatch_all(); });
        engine_->abandon();
    }

    AsyncEngine(const AsyncEngine&) = delete;
    AsyncEngine& operator=(const AsyncEngine&) = delete;

    const py::object& loop() const noexcept { return loop_; }
    NativeClient& client() const noexcept { return client_; }

    // The script of digest `sha`, shared by every call that runs it; the last one asked
    // for is found without a lookup.
    std::shared_ptr<const OwnedScript> script(std::string_view sha, std::string_view text) {
        if (recent_script_ && recent_script_->sha == sha) return recent_script_;
        auto found = scripts_.find(std::string(sha));
        if (found == scripts_.end()) {
            if (scripts_.size() >= 1024) scripts_.clear();
            auto owned = std::make_shared<const OwnedScript>(OwnedScript{std::string(sha), std::string(text)});
            found = scripts_.emplace(owned->sha, owned).first;
        }
        recent_script_ = found->second;
        return recent_script_;
    }

    // The script of a call from Python (anything with `sha` and `source`, a vesk.Script):
    // the last one used is found by identity. Scripts are immutable, and the one kept
    // here is referenced, so its identity stands for its text.
    std::shared_ptr<const OwnedScript> script_of(py::handle script_object) {
        if (script_object.ptr() == object_script_source_.ptr() && object_script_) return object_script_;
        const py::object sha = script_object.attr("sha");
        const py::object source = script_object.attr("source");
        object_script_ = script(text_view(sha, "sha"), text_view(source, "source"));
        object_script_source_ = py::reinterpret_borrow<py::object>(script_object);
        return object_script_;
    }

    void check_open() const {
        if (closed_) throw closed_error();
    }

    // A script run. Started now, or (`lazy`) once its PendingCall is first
    // awaited, as the body of a coroutine would; `owner` lives as long as it.
    py::object start(std::shared_ptr<const OwnedScript> script, ScriptCall call,
                     std::shared_ptr<CallCompletion> completion, py::handle owner, bool lazy) {
        check_open();
        auto loop_call = std::make_unique<LoopCall>();
        loop_call->slot = core_->route_of(call.keys).slot;  // keys that span slots fail here
        loop_call->command = evalsha_command(script->sha, call);
        loop_call->script = std::move(script);
        if (lazy) {
            return new_pending_call(loop_, owner,
                                    std::make_unique<LazyStart>(shared_from_this(), std::move(loop_call), std::move(completion)));
        }
        return submitted(std::move(loop_call), owner, std::move(completion), Conversion::reply);
    }

    py::object start_batch(const std::shared_ptr<const OwnedScript>& script, std::vector<ScriptCall> calls,
                           std::shared_ptr<CallCompletion> completion) {
        check_open();
        engine_->client().count_call();  // the batch is one operation; its items are not
        py::object pending = new_pending_call(loop_, py::none(), nullptr);
        auto batch = std::make_shared<BatchState>(
            BatchState{this, pending, py::list(calls.size()), calls.size(), std::move(completion)});
        if (calls.empty()) {
            pending_settle(pending.ptr(), batch->outcomes.ptr(), false);
            return pending;
        }
        std::vector<std::unique_ptr<LoopCall>> made;
        made.reserve(calls.size());
        for (std::size_t i = 0; i < calls.size(); ++i) {
            auto loop_call = std::make_unique<LoopCall>();
            loop_call->sink = std::make_unique<BatchItemSink>(batch, i);
            try {
                loop_call->slot = core_->route_of(calls[i].keys).slot;
            } catch (const Error& failure) {
                loop_call->sink->fail(failure);  // this call alone, unsent
                continue;
            }
            loop_call->command = evalsha_command(script->sha, calls[i]);
            loop_call->script = script;
            made.push_back(std::move(loop_call));
        }
        engine_->submit_batch(std::move(made));
        return pending;
    }

    // Runs of `script`, one per call, as one batch, each with a PendingCall of its own.
    py::list start_many(const std::shared_ptr<const OwnedScript>& script, std::vector<ScriptCall> calls,
                        std::vector<std::shared_ptr<CallCompletion>> completions) {
        check_open();
        py::list pendings(calls.size());
        std::vector<std::unique_ptr<LoopCall>> made;
        made.reserve(calls.size());
        for (std::size_t i = 0; i < calls.size(); ++i) {
            auto loop_call = std::make_unique<LoopCall>();
            loop_call->slot = core_->route_of(calls[i].keys).slot;
            loop_call->command = evalsha_command(script->sha, calls[i]);
            loop_call->script = script;
            py::object pending = new_pending_call(loop_, py::none(), nullptr);
            loop_call->sink = std::make_unique<PendingSink>(*this, pending, std::move(completions[i]), Conversion::reply);
            pendings[i] = std::move(pending);
            made.push_back(std::move(loop_call));
        }
        engine_->client().count_call();  // the batch is one operation; its items are not
        engine_->submit_batch(std::move(made));
        return pendings;
    }

    py::object call(py::handle owner, py::handle script_object, py::handle keys, py::handle args, py::handle identity,
                    py::handle key_prefix) {
        check_open();
        std::shared_ptr<const OwnedScript> script = script_of(script_object);
        ScriptCall call{client_.server_keys(texts(keys, "keys", false), optional_identity(identity),
                                            optional_text(key_prefix, "key_prefix")),
                        texts(args, "args", true)};
        return start(std::move(script), std::move(call), nullptr, owner, true);
    }

    py::object run_many(py::handle script_object, py::handle calls, py::handle identity, py::handle key_prefix) {
        check_open();
        const std::optional<std::string> shared_identity = optional_identity(identity);
        const std::optional<std::string> prefix = optional_text(key_prefix, "key_prefix");
        std::vector<ScriptCall> batch;
        for (py::handle item : py::iter(calls)) {
            if (!PyTuple_Check(item.ptr()) && !PyList_Check(item.ptr())) {
                throw py::type_error("each call must be a (keys, args) pair");
            }
            const py::sequence pair = py::reinterpret_borrow<py::sequence>(item);
            if (pair.size() != 2) throw py::type_error("each call must be a (keys, args) pair");
            batch.push_back({client_.server_keys(texts(pair[0], "keys", false), shared_identity, prefix),
                             texts(pair[1], "args", true)});
        }
        return start_batch(script_of(script_object), std::move(batch), nullptr);
    }

    py::object ping() {
        check_open();
        auto loop_call = std::make_unique<LoopCall>();
        loop_call->check = ReplyCheck::ping;
        encode_command(loop_call->command, {"PING"});
        return submitted(std::move(loop_call), py::none(), nullptr, Conversion::status_text);
    }

    // One PendingCall per server that must hold the script (each primary of a cluster).
    py::list load(py::handle source) {
        check_open();
        const std::string_view text = text_view(source, "source");
        std::vector<std::shared_ptr<ConnectionPool>> nodes{nullptr};
        if (core_->topology().routes_by_slot()) {
            nodes = engine_->primaries();
            if (nodes.empty()) throw Error(ErrorKind::connection, true, "No cluster node serves any slot");
        }
        py::list pendings;
        for (std::shared_ptr<ConnectionPool>& node : nodes) {
            auto loop_call = std::make_unique<LoopCall>();
            loop_call->check = ReplyCheck::load;
            loop_call->node = std::move(node);
            encode_command(loop_call->command, {"SCRIPT", "LOAD", text});
            pendings.append(submitted(std::move(loop_call), py::none(), nullptr, Conversion::text));
        }
        return pendings;
    }

    // Fails every pending call with "Client is closed" and closes the
    // connections; for a loop closed already, drops them instead. Asked for
    // while the engine works through a step (from a callback of a call it
    // completed), it happens as soon as the engine is done with it.
    void close() {
        if (closed_) return;
        closed_ = true;
        if (collecting_) {
            close_deferred_ = true;
            return;
        }
        close_now();
    }

    // In a forked child: closes this process's copies of the sockets and
    // forgets the calls, touching neither the loop (whose watch set the
    // parent shares) nor the network.
    void abandon() {
        closed_ = true;
        watched_.clear();
        engine_->abandon();
    }

    bool closed() const noexcept { return closed_; }

    // Completions.
    void completed(PyObject* pending) noexcept override {
        if (!pending_has_callbacks(pending)) return;
        if (collecting_) {
            ready_.push_back(py::reinterpret_borrow<py::object>(pending));
            return;
        }
        pending_schedule_callbacks(pending);
    }

    // LoopHost.
    void watch(int fd, bool read, bool write) override {
        auto found = watched_.find(fd);
        const bool reading = found != watched_.end() && found->second.first;
        const bool writing = found != watched_.end() && found->second.second;
        if (!read && !write) {
            if (found != watched_.end()) watched_.erase(found);
        } else {
            watched_[fd] = {read, write};
        }
        if (loop_closed()) return;
        if (read != reading) read ? (void)add_reader_(fd, readable_, fd) : (void)remove_reader_(fd);
        if (write != writing) write ? (void)add_writer_(fd, writable_, fd) : (void)remove_writer_(fd);
    }

    void schedule_flush() override {
        if (in_step_) {
            flush_at_step_end_ = true;  // the step writes before it ends
            return;
        }
        call_soon_(flush_);
    }

    void schedule_wakeup(Deadline::Clock::time_point at) override {
        const auto delay = std::chrono::duration<double>(at - Deadline::Clock::now()).count();
        call_later_(std::max(delay, 0.0), wakeup_);
    }

private:
    // A call that goes to the engine when its PendingCall is first awaited.
    class LazyStart final : public PendingStart {
    public:
        LazyStart(std::shared_ptr<AsyncEngine> engine, std::unique_ptr<LoopCall> call,
                  std::shared_ptr<CallCompletion> completion)
            : engine_(std::move(engine)), call_(std::move(call)), completion_(std::move(completion)) {}

        void start(PyObject* pending) override {
            call_->sink = std::make_unique<PendingSink>(*engine_, py::reinterpret_borrow<py::object>(pending),
                                                        std::move(completion_), Conversion::reply);
            engine_->engine_->submit(std::move(call_));
        }

    private:
        std::shared_ptr<AsyncEngine> engine_;
        std::unique_ptr<LoopCall> call_;
        std::shared_ptr<CallCompletion> completion_;
    };

    // Hands `call` to the engine now; its PendingCall gets what `completion` (or else
    // `conversion`) makes of the outcome.
    py::object submitted(std::unique_ptr<LoopCall> call, py::handle owner, std::shared_ptr<CallCompletion> completion,
                         Conversion conversion) {
        py::object pending = new_pending_call(loop_, owner, nullptr);
        call->sink = std::make_unique<PendingSink>(*this, pending, std::move(completion), conversion);
        engine_->submit(std::move(call));
        return pending;
    }

    // The fewest tasks a step resumes for it to write the calls of the first half early:
    // below it, resuming them takes too little time for the server's head start to pay
    // for a second write (on a machine where the client and the server share a CPU, the
    // extra write only costs).
    static constexpr std::size_t early_write_minimum = 16;

    // One step (see the class comment); the engine is kept alive through it.
    template <typename Work>
    void step(Work&& work) {
        const std::shared_ptr<AsyncEngine> keep = shared_from_this();
        StepScope scope(*this);
        collecting_ = true;
        work();
        collecting_ = false;
        if (close_deferred_) {
            close_deferred_ = false;
            close_now();
        }
        std::vector<py::object> ready;
        ready.swap(ready_);
        // Halfway through a step that resumes several tasks, the calls they made so
        // far are written: the server works on them while the rest resume, where one
        // write per step would leave the server and this thread idle in turn.
        const std::size_t halfway = ready.size() >= early_write_minimum ? ready.size() / 2 : 0;
        for (std::size_t i = 0; i < ready.size(); ++i) {
            if (i == halfway && i != 0 && flush_at_step_end_) {
                flush_at_step_end_ = false;
                engine_->flush();
            }
            try {
                pending_run_callbacks(ready[i].ptr());
            } catch (py::error_already_set&) {
                // Ctrl-C, or SystemExit: the others' callbacks go through the loop.
                for (std::size_t j = i + 1; j < ready.size(); ++j) pending_schedule_callbacks(ready[j].ptr());
                throw;
            }
        }
        scope.finish();
        emit_logs();
    }

    // Leaves a step in order, however it ends: what it left to do goes to the loop.
    class StepScope {
    public:
        explicit StepScope(AsyncEngine& engine) : engine_(engine), outer_(engine.in_step_) { engine.in_step_ = true; }
        // Writes what the step's callbacks sent.
        void finish() {
            engine_.in_step_ = outer_;
            if (engine_.flush_at_step_end_ && !outer_) {
                engine_.flush_at_step_end_ = false;
                engine_.engine_->flush();
            }
        }
        ~StepScope() {
            engine_.collecting_ = false;
            engine_.in_step_ = outer_;
            if (outer_) return;
            settle_quietly([&] {
                if (engine_.close_deferred_) {
                    engine_.close_deferred_ = false;
                    engine_.close_now();
                }
                std::vector<py::object> ready;
                ready.swap(engine_.ready_);
                for (py::object& pending : ready) pending_schedule_callbacks(pending.ptr());
                if (engine_.flush_at_step_end_) {
                    engine_.flush_at_step_end_ = false;
                    engine_.call_soon_(engine_.flush_);
                }
            });
        }

    private:
        AsyncEngine& engine_;
        bool outer_;
    };

    void close_now() {
        if (loop_closed()) {
            engine_->abandon();
            watched_.clear();
        } else {
            engine_->close(closed_error());
        }
        emit_logs();
    }

    // The loop's callbacks: plain C functions whose `self` is a capsule of the engine's
    // weak token, so that no argument conversion runs per call.
    static std::shared_ptr<AsyncEngine> alive(PyObject* token) {
        auto* weak = static_cast<std::weak_ptr<AsyncEngine>*>(PyCapsule_GetPointer(token, nullptr));
        return weak == nullptr ? nullptr : weak->lock();
    }
    template <typename Body>
    static PyObject* guarded(Body&& body) noexcept {
        return fast_entry([&] {
            body();
            return py::none();
        });
    }
    static int fd_of(PyObject* fd) {
        const long value = PyLong_AsLong(fd);
        if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
        return static_cast<int>(value);
    }
    static PyObject* flush_callback(PyObject* token, PyObject*) {
        return guarded([&] {
            if (auto engine = alive(token)) engine->step([&] { engine->engine_->flush(); });
        });
    }
    static PyObject* wakeup_callback(PyObject* token, PyObject*) {
        return guarded([&] {
            if (auto engine = alive(token)) engine->step([&] { engine->engine_->on_wakeup(); });
        });
    }
    static PyObject* readable_callback(PyObject* token, PyObject* fd) {
        return guarded([&] {
            if (auto engine = alive(token)) engine->step([&] { engine->engine_->on_ready(fd_of(fd), true, false); });
        });
    }
    static PyObject* writable_callback(PyObject* token, PyObject* fd) {
        return guarded([&] {
            if (auto engine = alive(token)) engine->step([&] { engine->engine_->on_ready(fd_of(fd), false, true); });
        });
    }
    static inline PyMethodDef flush_definition{"flush", flush_callback, METH_NOARGS, nullptr};
    static inline PyMethodDef wakeup_definition{"wakeup", wakeup_callback, METH_NOARGS, nullptr};
    static inline PyMethodDef readable_definition{"readable", readable_callback, METH_O, nullptr};
    static inline PyMethodDef writable_definition{"writable", writable_callback, METH_O, nullptr};
    static py::object callback(PyMethodDef* definition, const py::capsule& token) {
        return call_object(PyCFunction_NewEx(definition, token.ptr(), nullptr));
    }

    bool loop_closed() const { return is_closed_().cast<bool>(); }

    void unwatch_all() {
        if (watched_.empty() || loop_closed()) return;
        for (const auto& [fd, events] : watched_) {
            if (events.first) remove_reader_(fd);
            if (events.second) remove_writer_(fd);
        }
        watched_.clear();
    }

    // Log lines go to Python's logging after the calls are completed: an
    // exception raised while they are logged (Ctrl-C) leaves through the
    // loop, and no outcome is lost with it.
    void emit_logs() { log_queue_->emit_pending(python_logger_name); }

    py::object client_object_;  // the NativeClient, kept alive as long as the engine
    NativeClient& client_;
    std::shared_ptr<RedisClient> core_;
    PythonLogQueue* log_queue_;
    py::object loop_;
    py::object call_soon_, call_later_, is_closed_;
    py::object add_reader_, remove_reader_, add_writer_, remove_writer_;
    py::object flush_, wakeup_, readable_, writable_;
    std::unordered_map<std::string, std::shared_ptr<const OwnedScript>> scripts_;
    std::shared_ptr<const OwnedScript> recent_script_;
    py::object object_script_source_;  // the Script object of object_script_
    std::shared_ptr<const OwnedScript> object_script_;
    std::unordered_map<int, std::pair<bool, bool>> watched_;
    bool closed_ = false;
    bool in_step_ = false;             // a loop callback of this engine runs
    bool collecting_ = false;          // the engine works through a step: completions wait in ready_
    bool close_deferred_ = false;
    bool flush_at_step_end_ = false;
    std::vector<py::object> ready_;    // completed in this step, with callbacks to run
    std::unique_ptr<LoopEngine> engine_;  // last: destroyed first, while the rest is alive
};

AsyncEngine& engine_of(py::handle engine) { return bound_instance<AsyncEngine>(engine, "vesk._native.LoopEngine"); }

std::shared_ptr<const OwnedScript> engine_script(AsyncEngine& engine, std::string_view sha, std::string_view text) {
    return engine.script(sha, text);
}

py::object start_call(AsyncEngine& engine, std::shared_ptr<const OwnedScript> script, ScriptCall call,
                      std::shared_ptr<CallCompletion> completion, py::handle owner, bool lazy) {
    return engine.start(std::move(script), std::move(call), std::move(completion), owner, lazy);
}

py::list start_calls(AsyncEngine& engine, const std::shared_ptr<const OwnedScript>& script, std::vector<ScriptCall> calls,
                     std::vector<std::shared_ptr<CallCompletion>> completions) {
    return engine.start_many(script, std::move(calls), std::move(completions));
}

py::object start_batch(AsyncEngine& engine, std::shared_ptr<const OwnedScript> script, std::vector<ScriptCall> calls,
                       std::shared_ptr<CallCompletion> completion) {
    return engine.start_batch(script, std::move(calls), std::move(completion));
}

namespace {

// Checks a run's arguments as LoopEngine.call does (TypeError), for a client that makes no calls.
void check_call(py::handle script, py::handle keys, py::handle args, py::handle identity, py::handle key_prefix) {
    const py::object sha = script.attr("sha");
    const py::object source = script.attr("source");
    text_view(sha, "sha");
    text_view(source, "source");
    texts(keys, "keys", false);
    optional_identity(identity);
    optional_text(key_prefix, "key_prefix");
    texts(args, "args", true);
}

PyObject* fast_call(PyObject* self, PyObject* const* args, Py_ssize_t count) {
    return fast_entry([&] {
        expect_arguments("call", count, 6);
        return engine_of(self).call(args[0], args[1], args[2], args[3], args[4], args[5]);
    });
}

PyMethodDef call_definition{"call", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fast_call)), METH_FASTCALL,
                            "call(owner, script, keys, args, identity, key_prefix) -> PendingCall"};

}  // namespace

void bind_asyncio(py::module_& m) {
    bind_pending_call(m);
    py::class_<AsyncEngine, std::shared_ptr<AsyncEngine>> engine(m, "LoopEngine");
    engine
        .def(py::init([](py::object client, py::object loop, std::size_t max_batch) {
                 if (!py::isinstance<NativeClient>(client)) throw py::type_error("expected a vesk._native.NativeClient");
                 return AsyncEngine::make(std::move(client), std::move(loop), max_batch);
             }),
             py::arg("client"), py::arg("loop"), py::arg("max_batch") = 512)
        .def_property_readonly("loop", &AsyncEngine::loop)
        .def_property_readonly("closed", &AsyncEngine::closed)
        .def("run_many", &AsyncEngine::run_many)
        .def("ping", &AsyncEngine::ping)
        .def("load", &AsyncEngine::load)
        .def("close", &AsyncEngine::close)
        .def("abandon", &AsyncEngine::abandon)
        .def_static("check_call", &check_call, py::arg("script"), py::arg("keys"), py::arg("args"),
                    py::arg("identity"), py::arg("key_prefix"),
                    "Raises TypeError for the arguments call() would refuse; makes no call.");
    add_fast_method(engine, &call_definition);
}

}  // namespace vesk::python
