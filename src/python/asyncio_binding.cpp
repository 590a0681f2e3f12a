#include "asyncio_binding.hpp"

#include <utility>

#include "python_text.hpp"
#include "reply_objects.hpp"

namespace py = pybind11;

namespace vesk::python {

AsyncClientCore::AsyncClientCore(const NativeClient& client, std::size_t workers, std::size_t max_batch)
    : client_(client), log_queue_(&client.log_queue()) {
    std::shared_ptr<RedisClient> core = client.core();
    if (!core) throw Error(ErrorKind::connection, false, "Client is closed");
    dispatcher_ = std::make_unique<AsyncDispatcher>(std::move(core), workers, max_batch);
}

AsyncClientCore::~AsyncClientCore() {
    py::gil_scoped_release release;
    AsyncDispatcher::discard(std::move(dispatcher_));
}

void AsyncClientCore::bind(py::object loop, py::object self) {
    create_future_ = loop.attr("create_future");
    call_soon_ = loop.attr("call_soon");
    flush_ = py::cpp_function([core = py::weakref(self)]() {
        py::object alive = core();
        if (!alive.is_none()) alive.cast<AsyncClientCore&>().flush();
    });
    loop.attr("add_reader")(fileno(), self.attr("drain"));
}

py::object AsyncClientCore::call(const std::string& sha, py::handle source, py::handle keys, py::handle args,
                                 py::handle identity, py::handle key_prefix) {
    if (closed_) throw Error(ErrorKind::connection, false, "Client is closed");
    ScriptCall call{client_.server_keys(texts(keys, "keys", false), optional_text(identity, "identity"),
                                        optional_text(key_prefix, "key_prefix")),
                    texts(args, "args", true)};
    return enqueue(AsyncRequest{next_id_, script(sha, text_view(source, "source")), std::move(call)}, nullptr);
}

py::object AsyncClientCore::submit(const std::string& sha, std::string_view source, ScriptCall call,
                                   std::shared_ptr<CallCompletion> completion) {
    if (closed_) throw Error(ErrorKind::connection, false, "Client is closed");
    return enqueue(AsyncRequest{next_id_, script(sha, source), std::move(call)}, std::move(completion));
}

py::object AsyncClientCore::enqueue(AsyncRequest request, std::shared_ptr<CallCompletion> completion) {
    py::object future = create_future_();
    pending_.emplace(next_id_++, Pending{future, std::move(completion)});
    if (queued_.empty()) call_soon_(flush_);
    queued_.push_back(std::move(request));
    return future;
}

void AsyncClientCore::flush() {
    if (closed_) return;
    std::vector<AsyncRequest> live;
    live.reserve(queued_.size());
    for (AsyncRequest& request : queued_) {
        auto found = pending_.find(request.id);
        if (found == pending_.end()) continue;
        if (found->second.future.attr("cancelled")().cast<bool>()) {
            pending_.erase(found);
            continue;
        }
        live.push_back(std::move(request));
    }
    queued_.clear();
    if (live.empty()) return;
    AsyncDispatcher& dispatcher = *dispatcher_;
    py::gil_scoped_release release;
    dispatcher.submit(std::move(live));
}

void AsyncClientCore::drain() {
    std::vector<AsyncCompletion> done;
    {
        py::gil_scoped_release release;
        done = dispatcher_->take_completions();
    }
    for (AsyncCompletion& completion : done) {
        Pending call = take_open(completion.id);
        if (!call.future) continue;
        py::object outcome;
        bool failed = false;
        try {
            if (call.completion) {
                outcome = completion.failure ? call.completion->failure(*completion.failure)
                                             : call.completion->result(*completion.reply);
            } else if (completion.failure) {
                outcome = error_object(*completion.failure);
                failed = true;
            } else {
                outcome = reply_object(*completion.reply);
            }
        } catch (py::error_already_set& raised) {
            outcome = raised.value();
            failed = true;
        }
        call.future.attr(failed ? "set_exception" : "set_result")(outcome);
    }
    log_queue_->emit_pending(python_logger_name);
}

void AsyncClientCore::stop_taking_calls() {
    closed_ = true;
    for (const AsyncRequest& request : queued_) fail(request.id);
    queued_.clear();
}

void AsyncClientCore::fail_pending() {
    std::vector<std::uint64_t> ids;
    for (const auto& entry : pending_) ids.push_back(entry.first);
    for (std::uint64_t id : ids) fail(id);
}

void AsyncClientCore::close() {
    AsyncDispatcher& dispatcher = *dispatcher_;
    py::gil_scoped_release release;
    dispatcher.close();
}

AsyncClientCore::Pending AsyncClientCore::take_open(std::uint64_t id) {
    auto found = pending_.find(id);
    if (found == pending_.end()) return {};
    Pending call = std::move(found->second);
    pending_.erase(found);
    if (call.future.attr("done")().cast<bool>()) return {};
    return call;
}

void AsyncClientCore::fail(std::uint64_t id) {
    Pending call = take_open(id);
    if (!call.future) return;
    const Error closed(ErrorKind::connection, false, "Client is closed");
    py::object outcome;
    try {
        outcome = call.completion ? call.completion->failure(closed) : error_object(closed);
    } catch (py::error_already_set& raised) {
        outcome = raised.value();
        call.future.attr("set_exception")(outcome);
        return;
    }
    call.future.attr(call.completion ? "set_result" : "set_exception")(outcome);
}

std::shared_ptr<const OwnedScript> AsyncClientCore::script(const std::string& sha, std::string_view source) {
    auto found = scripts_.find(sha);
    if (found != scripts_.end()) return found->second;
    if (scripts_.size() >= 1024) scripts_.clear();
    auto owned = std::make_shared<const OwnedScript>(OwnedScript{sha, std::string(source)});
    scripts_.emplace(sha, owned);
    return owned;
}

void bind_asyncio(py::module_& module) {
    py::class_<AsyncClientCore>(module, "AsyncClientCore")
        .def(py::init<const NativeClient&, std::size_t, std::size_t>(), py::arg("client"), py::arg("workers") = 2,
             py::arg("max_batch") = 512, py::keep_alive<1, 2>())
        .def("bind", &AsyncClientCore::bind, py::arg("loop"), py::arg("core"))
        .def("call", &AsyncClientCore::call, py::arg("sha"), py::arg("source"), py::arg("keys"), py::arg("args"),
             py::arg("identity") = py::none(), py::arg("key_prefix") = py::none())
        .def("flush", &AsyncClientCore::flush)
        .def("drain", &AsyncClientCore::drain)
        .def("fileno", &AsyncClientCore::fileno)
        .def("stop_taking_calls", &AsyncClientCore::stop_taking_calls)
        .def("fail_pending", &AsyncClientCore::fail_pending)
        .def("close", &AsyncClientCore::close);
}

}  // namespace vesk::python
