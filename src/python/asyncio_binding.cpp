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

// The methods of the loop's futures, looked up once per future type rather
// than by name on every call.
class FutureMethods {
public:
    void learn(py::handle future) {
        PyTypeObject* type = Py_TYPE(future.ptr());
        if (type == type_) return;
        py::handle cls(reinterpret_cast<PyObject*>(type));
        done_ = cls.attr("done");
        set_result_ = cls.attr("set_result");
        set_exception_ = cls.attr("set_exception");
        type_ = type;
    }

    bool done(py::handle future) const {
        PyObject* args[] = {future.ptr()};
        const py::object result = call_object(PyObject_Vectorcall(done_.ptr(), args, 1, nullptr));
        return result.ptr() == Py_True;
    }
    void set_result(py::handle future, py::handle value) const {
        PyObject* args[] = {future.ptr(), value.ptr()};
        call_object(PyObject_Vectorcall(set_result_.ptr(), args, 2, nullptr));
    }
    void set_exception(py::handle future, py::handle failure) const {
        PyObject* args[] = {future.ptr(), failure.ptr()};
        call_object(PyObject_Vectorcall(set_exception_.ptr(), args, 2, nullptr));
    }

private:
    PyTypeObject* type_ = nullptr;
    py::object done_, set_result_, set_exception_;
};

// Runs `settle` (which completes a future); what it raises cannot reach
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

// One call's future.
class FutureSink final : public CallSink {
public:
    FutureSink(const FutureMethods& methods, py::object future, std::shared_ptr<CallCompletion> completion,
               Conversion conversion)
        : methods_(methods), future_(std::move(future)), completion_(std::move(completion)), conversion_(conversion) {}

    bool abandoned() noexcept override {
        try {
            return methods_.done(future_);
        } catch (py::error_already_set& failure) {
            failure.discard_as_unraisable("vesk.asyncio checking a call");
            return true;
        }
    }

    void succeed(const redisReply& reply) noexcept override {
        settle_quietly([&] {
            if (methods_.done(future_)) return;
            py::object value;
            try {
                value = completion_ ? completion_->result(reply) : converted(conversion_, reply);
            } catch (py::error_already_set& failure) {
                methods_.set_exception(future_, failure.value());
                return;
            }
            methods_.set_result(future_, value);
        });
    }

    void fail(const Error& error) noexcept override {
        settle_quietly([&] {
            if (methods_.done(future_)) return;
            if (!completion_) {
                methods_.set_exception(future_, error_object(error));
                return;
            }
            py::object value;
            try {
                value = completion_->failure(error);
            } catch (py::error_already_set& failure) {
                methods_.set_exception(future_, failure.value());
                return;
            }
            methods_.set_result(future_, value);
        });
    }

private:
    const FutureMethods& methods_;
    py::object future_;
    std::shared_ptr<CallCompletion> completion_;
    Conversion conversion_;
};

// A batch's future: a list of outcomes, given once the last call ends.
struct BatchState {
    const FutureMethods* methods;
    py::object future;
    py::list outcomes;
    std::size_t remaining;
    std::shared_ptr<CallCompletion> completion;

    void settle(std::size_t index, py::object outcome) {
        outcomes[index] = std::move(outcome);
        if (--remaining != 0 || methods->done(future)) return;
        methods->set_result(future, outcomes);
    }
};

class BatchItemSink final : public CallSink {
public:
    BatchItemSink(std::shared_ptr<BatchState> batch, std::size_t index) : batch_(std::move(batch)), index_(index) {}

    bool abandoned() noexcept override {
        try {
            return batch_->methods->done(batch_->future);
        } catch (py::error_already_set& failure) {
            failure.discard_as_unraisable("vesk.asyncio checking a call");
            return true;
        }
    }

    void succeed(const redisReply& reply) noexcept override {
        settle_quietly([&] {
            if (batch_->methods->done(batch_->future)) return;  // given up: the reply is dropped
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
class AsyncEngine final : public LoopHost {
public:
    AsyncEngine(NativeClient& client, py::object loop, std::size_t max_batch)
        : client_(client), core_(client.core()), log_queue_(&client.log_queue()), loop_(std::move(loop)) {
        if (!core_) throw closed_error();
        create_future_ = loop_.attr("create_future");
        call_soon_ = loop_.attr("call_soon");
        call_later_ = loop_.attr("call_later");
        is_closed_ = loop_.attr("is_closed");
        add_reader_ = loop_.attr("add_reader");
        remove_reader_ = loop_.attr("remove_reader");
        add_writer_ = loop_.attr("add_writer");
        remove_writer_ = loop_.attr("remove_writer");
        // asyncio's own loops make a future with Future(loop=loop): the same, without a
        // Python frame per call.
        const py::module_ asyncio = py::module_::import("asyncio");
        if (py::type::handle_of(loop_).attr("create_future").is(asyncio.attr("BaseEventLoop").attr("create_future"))) {
            future_type_ = asyncio.attr("Future");
        }
        // Callbacks the loop holds refer to this engine weakly: dropped, it is
        // never called back.
        const py::capsule self(new std::weak_ptr<AsyncEngine*>(token_), [](void* token) {
            delete static_cast<std::weak_ptr<AsyncEngine*>*>(token);
        });
        flush_ = callback(&flush_definition, self);
        wakeup_ = callback(&wakeup_definition, self);
        readable_ = callback(&readable_definition, self);
        writable_ = callback(&writable_definition, self);
        engine_ = std::make_unique<LoopEngine>(core_, *this, max_batch);
    }

    // Stops watching the sockets (when the loop still runs) and closes them;
    // calls still pending get no outcome.
    ~AsyncEngine() override {
        token_.reset();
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

    py::object new_future() {
        py::object future;
        if (future_type_) {
            static PyObject* const loop_keyword = Py_BuildValue("(s)", "loop");  // kept for good
            PyObject* args[] = {loop_.ptr()};
            future = call_object(PyObject_Vectorcall(future_type_.ptr(), args, 0, loop_keyword));
        } else {
            future = call_object(PyObject_CallNoArgs(create_future_.ptr()));
        }
        methods_.learn(future);
        return future;
    }

    void check_open() const {
        if (closed_) throw closed_error();
    }

    py::object start(std::shared_ptr<const OwnedScript> script, ScriptCall call, std::shared_ptr<CallCompletion> completion) {
        check_open();
        auto loop_call = std::make_unique<LoopCall>();
        loop_call->slot = core_->route_of(call.keys).slot;  // keys that span slots fail here
        loop_call->command = evalsha_command(script->sha, call);
        loop_call->script = std::move(script);
        py::object future = new_future();
        loop_call->sink = std::make_unique<FutureSink>(methods_, future, std::move(completion), Conversion::reply);
        engine_->submit(std::move(loop_call));
        return future;
    }

    py::object start_batch(const std::shared_ptr<const OwnedScript>& script, std::vector<ScriptCall> calls,
                           std::shared_ptr<CallCompletion> completion) {
        check_open();
        py::object future = new_future();
        auto batch = std::make_shared<BatchState>(
            BatchState{&methods_, future, py::list(calls.size()), calls.size(), std::move(completion)});
        if (calls.empty()) {
            methods_.set_result(future, batch->outcomes);
            return future;
        }
        std::vector<std::unique_ptr<LoopCall>> made;
        made.reserve(calls.size());
        for (std::size_t i = 0; i < calls.size(); ++i) {
            auto loop_call = std::make_unique<LoopCall>();
            loop_call->resend_unanswered = false;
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
        for (std::unique_ptr<LoopCall>& loop_call : made) engine_->submit(std::move(loop_call));
        return future;
    }

    py::object call(py::handle script_object, py::handle keys, py::handle args, py::handle identity,
                    py::handle key_prefix) {
        check_open();
        std::shared_ptr<const OwnedScript> script = script_of(script_object);
        ScriptCall call{client_.server_keys(texts(keys, "keys", false), optional_identity(identity),
                                            optional_text(key_prefix, "key_prefix")),
                        texts(args, "args", true)};
        return start(std::move(script), std::move(call), nullptr);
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
        py::object future = new_future();
        loop_call->sink = std::make_unique<FutureSink>(methods_, future, nullptr, Conversion::status_text);
        engine_->submit(std::move(loop_call));
        return future;
    }

    // One future per server that must hold the script (each primary of a cluster).
    py::list load(py::handle source) {
        check_open();
        const std::string_view text = text_view(source, "source");
        std::vector<std::shared_ptr<ConnectionPool>> nodes{nullptr};
        if (core_->topology().routes_by_slot()) {
            nodes = engine_->primaries();
            if (nodes.empty()) throw Error(ErrorKind::connection, true, "No cluster node serves any slot");
        }
        py::list futures;
        for (std::shared_ptr<ConnectionPool>& node : nodes) {
            auto loop_call = std::make_unique<LoopCall>();
            loop_call->check = ReplyCheck::load;
            loop_call->node = std::move(node);
            encode_command(loop_call->command, {"SCRIPT", "LOAD", text});
            py::object future = new_future();
            loop_call->sink = std::make_unique<FutureSink>(methods_, future, nullptr, Conversion::text);
            engine_->submit(std::move(loop_call));
            futures.append(future);
        }
        return futures;
    }

    // Fails every pending call with "Client is closed" and closes the
    // connections; for a loop closed already, drops them instead.
    void close() {
        if (closed_) return;
        closed_ = true;
        if (loop_closed()) {
            engine_->abandon();
            watched_.clear();
        } else {
            engine_->close(closed_error());
        }
        emit_logs();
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

    void schedule_flush() override { call_soon_(flush_); }

    void schedule_wakeup(Deadline::Clock::time_point at) override {
        const auto delay = std::chrono::duration<double>(at - Deadline::Clock::now()).count();
        call_later_(std::max(delay, 0.0), wakeup_);
    }

private:
    // The loop's callbacks: plain C functions whose `self` is a capsule of the engine's
    // weak token, so that no argument conversion runs per call.
    static AsyncEngine* alive(PyObject* token) {
        auto* weak = static_cast<std::weak_ptr<AsyncEngine*>*>(PyCapsule_GetPointer(token, nullptr));
        const std::shared_ptr<AsyncEngine*> engine = weak == nullptr ? nullptr : weak->lock();
        return engine ? *engine : nullptr;
    }
    template <typename Body>
    static PyObject* guarded(Body&& body) noexcept {
        return fast_entry([&] {
            body();
            return py::none();
        });
    }
    static PyObject* flush_callback(PyObject* token, PyObject*) {
        return guarded([&] {
            if (AsyncEngine* engine = alive(token)) engine->on_flush();
        });
    }
    static PyObject* wakeup_callback(PyObject* token, PyObject*) {
        return guarded([&] {
            if (AsyncEngine* engine = alive(token)) engine->on_wakeup();
        });
    }
    static PyObject* readable_callback(PyObject* token, PyObject* fd) {
        return guarded([&] {
            if (AsyncEngine* engine = alive(token)) engine->on_ready(py::handle(fd).cast<int>(), true, false);
        });
    }
    static PyObject* writable_callback(PyObject* token, PyObject* fd) {
        return guarded([&] {
            if (AsyncEngine* engine = alive(token)) engine->on_ready(py::handle(fd).cast<int>(), false, true);
        });
    }
    static inline PyMethodDef flush_definition{"flush", flush_callback, METH_NOARGS, nullptr};
    static inline PyMethodDef wakeup_definition{"wakeup", wakeup_callback, METH_NOARGS, nullptr};
    static inline PyMethodDef readable_definition{"readable", readable_callback, METH_O, nullptr};
    static inline PyMethodDef writable_definition{"writable", writable_callback, METH_O, nullptr};
    static py::object callback(PyMethodDef* definition, const py::capsule& self) {
        return call_object(PyCFunction_NewEx(definition, self.ptr(), nullptr));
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

    // Log lines go to Python's logging after the futures are completed: an
    // exception raised while they are logged (Ctrl-C) leaves through the
    // loop, and no outcome is lost with it.
    void emit_logs() { log_queue_->emit_pending(python_logger_name); }

    void on_flush() {
        engine_->flush();
        emit_logs();
    }
    void on_wakeup() {
        engine_->on_wakeup();
        emit_logs();
    }
    void on_ready(int fd, bool readable, bool writable) {
        engine_->on_ready(fd, readable, writable);
        emit_logs();
    }

    NativeClient& client_;
    std::shared_ptr<RedisClient> core_;
    PythonLogQueue* log_queue_;
    py::object loop_;
    py::object create_future_, call_soon_, call_later_, is_closed_;
    py::object add_reader_, remove_reader_, add_writer_, remove_writer_;
    py::object future_type_;  // set when the loop's create_future is asyncio's own
    py::object flush_, wakeup_, readable_, writable_;
    std::shared_ptr<AsyncEngine*> token_ = std::make_shared<AsyncEngine*>(this);
    FutureMethods methods_;
    std::unordered_map<std::string, std::shared_ptr<const OwnedScript>> scripts_;
    std::shared_ptr<const OwnedScript> recent_script_;
    py::object object_script_source_;  // the Script object of object_script_
    std::shared_ptr<const OwnedScript> object_script_;
    std::unordered_map<int, std::pair<bool, bool>> watched_;
    bool closed_ = false;
    std::unique_ptr<LoopEngine> engine_;  // last: destroyed first, while the rest is alive
};

AsyncEngine& engine_of(py::handle engine) {
    if (!py::isinstance<AsyncEngine>(engine)) throw py::type_error("expected a vesk._native.LoopEngine");
    return engine.cast<AsyncEngine&>();
}

std::shared_ptr<const OwnedScript> engine_script(AsyncEngine& engine, std::string_view sha, std::string_view text) {
    return engine.script(sha, text);
}

py::object start_call(AsyncEngine& engine, std::shared_ptr<const OwnedScript> script, ScriptCall call,
                      std::shared_ptr<CallCompletion> completion) {
    return engine.start(std::move(script), std::move(call), std::move(completion));
}

py::object start_batch(AsyncEngine& engine, std::shared_ptr<const OwnedScript> script, std::vector<ScriptCall> calls,
                       std::shared_ptr<CallCompletion> completion) {
    return engine.start_batch(script, std::move(calls), std::move(completion));
}

namespace {

PyObject* fast_call(PyObject* self, PyObject* const* args, Py_ssize_t count) {
    return fast_entry([&] {
        expect_arguments("call", count, 5);
        return py::handle(self).cast<AsyncEngine&>().call(args[0], args[1], args[2], args[3], args[4]);
    });
}

PyMethodDef call_definition{"call", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fast_call)), METH_FASTCALL,
                            "call(script, keys, args, identity, key_prefix) -> Future"};

}  // namespace

void bind_asyncio(py::module_& m) {
    py::class_<AsyncEngine> engine(m, "LoopEngine");
    engine
        .def(py::init<NativeClient&, py::object, std::size_t>(), py::arg("client"), py::arg("loop"),
             py::arg("max_batch") = 512, py::keep_alive<1, 2>())
        .def_property_readonly("loop", &AsyncEngine::loop)
        .def_property_readonly("closed", &AsyncEngine::closed)
        .def("run_many", &AsyncEngine::run_many)
        .def("ping", &AsyncEngine::ping)
        .def("load", &AsyncEngine::load)
        .def("close", &AsyncEngine::close)
        .def("abandon", &AsyncEngine::abandon);
    add_fast_method(engine, &call_definition);
}

}  // namespace vesk::python
