#include "pending_call.hpp"

#include <structmember.h>

#include <cstddef>
#include <cstring>
#include <utility>

namespace py = pybind11;

namespace vesk::python {

namespace {

enum class State : unsigned char { pending, finished, cancelled };

// Plain members only: the object is allocated and freed by the interpreter.
struct PendingCall {
    PyObject_HEAD
    PyObject* weakrefs;
    PyObject* loop;
    PyObject* owner;           // kept alive until the call is done and its callbacks are due
    PyObject* outcome;         // the result, or the exception when failed
    PyObject* cancel_message;
    PyObject* first_function;  // the first callback (the awaiting task's, as a rule)
    PyObject* first_context;
    PyObject* more_callbacks;  // a list of (function, context) past the first, or null
    PendingStart* start;       // owned; set until the call is handed to its engine
    State state;
    bool failed;
    bool blocking;             // asyncio's _asyncio_future_blocking
};

PyTypeObject* pending_type = nullptr;
// asyncio's exceptions, and the keyword names of call_soon(callback, arg, context=...).
PyObject* cancelled_error = nullptr;
PyObject* invalid_state_error = nullptr;
PyObject* context_keyword = nullptr;
// asyncio's C Task, and an asyncio future finished with None; see wakeup_argument.
PyTypeObject* task_type = nullptr;
PyObject* finished_future = nullptr;

PendingCall* as_pending(PyObject* object) { return reinterpret_cast<PendingCall*>(object); }

void release_owner(PendingCall* self) { Py_CLEAR(self->owner); }

// Drops the start of a call never handed over: it never reaches the server.
void drop_start(PendingCall* self) {
    PendingStart* start = std::exchange(self->start, nullptr);
    delete start;
}

// A new CancelledError, with the message given to cancel() if any.
PyObject* new_cancelled_error(PendingCall* self) {
    return self->cancel_message != nullptr ? PyObject_CallOneArg(cancelled_error, self->cancel_message)
                                           : PyObject_CallNoArgs(cancelled_error);
}

// Raises CancelledError (with the message given to cancel(), if any); false, for callers to return.
bool raise_cancelled(PendingCall* self) {
    PyObject* error = new_cancelled_error(self);
    if (error != nullptr) {
        PyErr_SetObject(cancelled_error, error);
        Py_DECREF(error);
    }
    return false;
}

void raise_outcome(PendingCall* self) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(self->outcome)), self->outcome);
}

// Hands the call to its engine; a failure to do so becomes its outcome.
void start_now(PendingCall* self) {
    std::unique_ptr<PendingStart> start(std::exchange(self->start, nullptr));
    try {
        start->start(reinterpret_cast<PyObject*>(self));
        return;
    } catch (py::error_already_set& failure) {
        failure.restore();
    } catch (...) {
        py::detail::try_translate_exceptions();
    }
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != nullptr) PyException_SetTraceback(value, traceback);
    pending_settle(reinterpret_cast<PyObject*>(self), value, true);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
}

PySendResult send(PyObject* object, PyObject*, PyObject** result) {
    PendingCall* self = as_pending(object);
    if (self->start != nullptr) start_now(self);
    *result = nullptr;
    switch (self->state) {
        case State::pending:
            self->blocking = true;
            *result = Py_NewRef(object);
            return PYGEN_NEXT;
        case State::cancelled:
            raise_cancelled(self);
            return PYGEN_ERROR;
        case State::finished:
            if (self->failed) {
                raise_outcome(self);
                return PYGEN_ERROR;
            }
            *result = Py_NewRef(self->outcome);
            return PYGEN_RETURN;
    }
    return PYGEN_ERROR;
}

PyObject* stop_iteration(PyObject* value) {
    PyObject* stop = PyObject_CallOneArg(PyExc_StopIteration, value);
    Py_DECREF(value);
    if (stop != nullptr) {
        PyErr_SetObject(PyExc_StopIteration, stop);
        Py_DECREF(stop);
    }
    return nullptr;
}

PyObject* next(PyObject* self) {
    PyObject* result = nullptr;
    switch (send(self, Py_None, &result)) {
        case PYGEN_NEXT: return result;
        case PYGEN_RETURN: return stop_iteration(result);
        case PYGEN_ERROR: break;
    }
    return nullptr;
}

PyObject* await_self(PyObject* self) { return Py_NewRef(self); }

PyObject* send_method(PyObject* self, PyObject*) { return next(self); }

PyObject* throw_method(PyObject* object, PyObject* const* args, Py_ssize_t count) {
    if (count < 1 || count > 3) {
        PyErr_Format(PyExc_TypeError, "throw expected 1 to 3 arguments, got %zd", count);
        return nullptr;
    }
    drop_start(as_pending(object));  // never awaited again: never sent
    PyObject* kind = args[0];
    PyObject* value = count > 1 ? args[1] : Py_None;
    PyObject* error = nullptr;
    if (PyExceptionInstance_Check(kind)) {
        if (value != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        error = Py_NewRef(kind);
    } else if (PyExceptionClass_Check(kind)) {
        error = value == Py_None        ? PyObject_CallNoArgs(kind)
                : PyTuple_Check(value)  ? PyObject_Call(kind, value, nullptr)
                                        : PyObject_CallOneArg(kind, value);
        if (error == nullptr) return nullptr;
    } else {
        PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(kind)->tp_name);
        return nullptr;
    }
    if (count > 2 && args[2] != Py_None) PyException_SetTraceback(error, args[2]);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error)), error);
    Py_DECREF(error);
    return nullptr;
}

PyObject* close_method(PyObject* self, PyObject*) {
    drop_start(as_pending(self));
    Py_RETURN_NONE;
}

// asyncio's own helpers read these of a cancelled future (gather does).
PyObject* make_cancelled_error_method(PyObject* self, PyObject*) { return new_cancelled_error(as_pending(self)); }

PyObject* get_cancel_message(PyObject* self, void*) {
    PyObject* message = as_pending(self)->cancel_message;
    return Py_NewRef(message != nullptr ? message : Py_None);
}

PyObject* done_method(PyObject* self, PyObject*) { return PyBool_FromLong(as_pending(self)->state != State::pending); }

PyObject* cancelled_method(PyObject* self, PyObject*) {
    return PyBool_FromLong(as_pending(self)->state == State::cancelled);
}

// True once the call finished; else false, with InvalidStateError(`unset`)
// raised while it is pending, or CancelledError once cancelled.
bool finished_or_raise(PendingCall* self, const char* unset) {
    switch (self->state) {
        case State::pending:
            PyErr_SetString(invalid_state_error, unset);
            return false;
        case State::cancelled:
            return raise_cancelled(self);
        case State::finished:
            return true;
    }
    return false;
}

PyObject* result_method(PyObject* object, PyObject*) {
    PendingCall* self = as_pending(object);
    if (!finished_or_raise(self, "Result is not set.")) return nullptr;
    if (self->failed) {
        raise_outcome(self);
        return nullptr;
    }
    return Py_NewRef(self->outcome);
}

PyObject* exception_method(PyObject* object, PyObject*) {
    PendingCall* self = as_pending(object);
    if (!finished_or_raise(self, "Exception is not set.")) return nullptr;
    return Py_NewRef(self->failed ? self->outcome : Py_None);
}

PyObject* get_loop_method(PyObject* self, PyObject*) { return Py_NewRef(as_pending(self)->loop); }

// loop.call_soon(function, pending, context=context).
bool call_soon(PendingCall* self, PyObject* function, PyObject* context) {
    if (self->loop == nullptr) {  // cleared by the collector: nothing left to call back
        PyErr_SetString(PyExc_RuntimeError, "a vesk.asyncio call outlived its loop");
        return false;
    }
    PyObject* call_soon = PyObject_GetAttrString(self->loop, "call_soon");
    if (call_soon == nullptr) return false;
    PyObject* args[] = {function, reinterpret_cast<PyObject*>(self), context};
    PyObject* handle = PyObject_Vectorcall(call_soon, args, 2, context_keyword);
    Py_DECREF(call_soon);
    Py_XDECREF(handle);
    return handle != nullptr;
}

// Optional keyword arguments of a METH_FASTCALL | METH_KEYWORDS method: the
// value of `name`, given by keyword or as positional argument `position`.
bool optional_argument(const char* method, PyObject* const* args, Py_ssize_t count, PyObject* names,
                       Py_ssize_t positional_limit, Py_ssize_t position, const char* name, PyObject** value) {
    const Py_ssize_t positional = PyVectorcall_NARGS(count);
    if (positional > positional_limit) {
        PyErr_Format(PyExc_TypeError, "%s() takes at most %zd positional arguments (%zd given)", method,
                     positional_limit, positional);
        return false;
    }
    if (position < positional) *value = args[position];
    const Py_ssize_t keywords = names == nullptr ? 0 : PyTuple_GET_SIZE(names);
    for (Py_ssize_t i = 0; i < keywords; ++i) {
        PyObject* keyword = PyTuple_GET_ITEM(names, i);
        if (PyUnicode_CompareWithASCIIString(keyword, name) != 0 || position < positional) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", method, keyword);
            return false;
        }
        *value = args[positional + i];
    }
    return true;
}

PyObject* add_done_callback_method(PyObject* object, PyObject* const* args, Py_ssize_t count, PyObject* names) {
    PendingCall* self = as_pending(object);
    if (PyVectorcall_NARGS(count) < 1) {
        PyErr_SetString(PyExc_TypeError, "add_done_callback() missing required argument 'fn' (pos 1)");
        return nullptr;
    }
    PyObject* context = Py_None;
    if (!optional_argument("add_done_callback", args, count, names, 1, 1, "context", &context)) return nullptr;
    PyObject* function = args[0];
    PyObject* owned_context = context == Py_None ? PyContext_CopyCurrent() : Py_NewRef(context);
    if (owned_context == nullptr) return nullptr;
    if (self->start != nullptr) start_now(self);  // awaited through its callbacks (asyncio.gather, say)
    if (self->state != State::pending) {
        const bool scheduled = call_soon(self, function, owned_context);
        Py_DECREF(owned_context);
        if (!scheduled) return nullptr;
        Py_RETURN_NONE;
    }
    if (self->first_function == nullptr) {
        self->first_function = Py_NewRef(function);
        self->first_context = owned_context;
        Py_RETURN_NONE;
    }
    if (self->more_callbacks == nullptr && (self->more_callbacks = PyList_New(0)) == nullptr) {
        Py_DECREF(owned_context);
        return nullptr;
    }
    PyObject* pair = PyTuple_Pack(2, function, owned_context);
    Py_DECREF(owned_context);
    if (pair == nullptr) return nullptr;
    const int appended = PyList_Append(self->more_callbacks, pair);
    Py_DECREF(pair);
    if (appended < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* remove_done_callback_method(PyObject* object, PyObject* function) {
    PendingCall* self = as_pending(object);
    Py_ssize_t removed = 0;
    if (self->more_callbacks != nullptr) {
        for (Py_ssize_t i = PyList_GET_SIZE(self->more_callbacks) - 1; i >= 0; --i) {
            PyObject* pair = PyList_GET_ITEM(self->more_callbacks, i);
            const int same = PyObject_RichCompareBool(PyTuple_GET_ITEM(pair, 0), function, Py_EQ);
            if (same < 0) return nullptr;
            if (same == 0) continue;
            if (PySequence_DelItem(self->more_callbacks, i) < 0) return nullptr;
            ++removed;
        }
    }
    if (self->first_function != nullptr) {
        const int same = PyObject_RichCompareBool(self->first_function, function, Py_EQ);
        if (same < 0) return nullptr;
        if (same > 0) {
            Py_CLEAR(self->first_function);
            Py_CLEAR(self->first_context);
            ++removed;
            // The next one, if any, moves up.
            if (self->more_callbacks != nullptr && PyList_GET_SIZE(self->more_callbacks) > 0) {
                PyObject* pair = PyList_GET_ITEM(self->more_callbacks, 0);
                self->first_function = Py_NewRef(PyTuple_GET_ITEM(pair, 0));
                self->first_context = Py_NewRef(PyTuple_GET_ITEM(pair, 1));
                if (PySequence_DelItem(self->more_callbacks, 0) < 0) return nullptr;
            }
        }
    }
    return PyLong_FromSsize_t(removed);
}

PyObject* cancel_method(PyObject* object, PyObject* const* args, Py_ssize_t count, PyObject* names) {
    PendingCall* self = as_pending(object);
    PyObject* message = Py_None;
    if (!optional_argument("cancel", args, count, names, 1, 0, "msg", &message)) return nullptr;
    if (self->state != State::pending) Py_RETURN_FALSE;
    drop_start(self);
    self->state = State::cancelled;
    if (message != Py_None) self->cancel_message = Py_NewRef(message);
    release_owner(self);
    pending_schedule_callbacks(object);
    Py_RETURN_TRUE;
}

// asyncio reads this to take the call as a future (asyncio.isfuture: ensure_future,
// wrap_future, run_until_complete, gather, shield): a call not started yet starts
// then, as a task started on a coroutine would run it. An await has started it already.
PyObject* get_blocking(PyObject* object, void*) {
    PendingCall* self = as_pending(object);
    if (self->start != nullptr) start_now(self);
    return PyBool_FromLong(self->blocking);
}

int set_blocking(PyObject* self, PyObject* value, void*) {
    if (value == nullptr) {
        PyErr_SetString(PyExc_AttributeError, "cannot delete attribute");
        return -1;
    }
    const int truth = PyObject_IsTrue(value);
    if (truth < 0) return -1;
    as_pending(self)->blocking = truth != 0;
    return 0;
}

PyObject* repr(PyObject* object) {
    switch (as_pending(object)->state) {
        case State::pending: return PyUnicode_FromString("<vesk PendingCall pending>");
        case State::cancelled: return PyUnicode_FromString("<vesk PendingCall cancelled>");
        case State::finished: break;
    }
    return PyUnicode_FromString(as_pending(object)->failed ? "<vesk PendingCall finished with an exception>"
                                                           : "<vesk PendingCall finished>");
}

int traverse(PyObject* object, visitproc visit, void* arg) {
    PendingCall* self = as_pending(object);
    Py_VISIT(Py_TYPE(object));
    Py_VISIT(self->loop);
    Py_VISIT(self->owner);
    Py_VISIT(self->outcome);
    Py_VISIT(self->cancel_message);
    Py_VISIT(self->first_function);
    Py_VISIT(self->first_context);
    Py_VISIT(self->more_callbacks);
    return 0;
}

int clear(PyObject* object) {
    PendingCall* self = as_pending(object);
    Py_CLEAR(self->loop);
    Py_CLEAR(self->owner);
    Py_CLEAR(self->outcome);
    Py_CLEAR(self->cancel_message);
    Py_CLEAR(self->first_function);
    Py_CLEAR(self->first_context);
    Py_CLEAR(self->more_callbacks);
    return 0;
}

void dealloc(PyObject* object) {
    PendingCall* self = as_pending(object);
    PyObject_GC_UnTrack(object);
    if (self->start != nullptr) {
        // Made and dropped without an await, as a coroutine never awaited: say so.
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        if (PyErr_WarnEx(PyExc_RuntimeWarning, "a vesk.asyncio call was never awaited: it was not sent", 1) < 0) {
            PyErr_WriteUnraisable(object);
        }
        PyErr_Restore(type, value, traceback);
        drop_start(self);
    }
    if (self->weakrefs != nullptr) PyObject_ClearWeakRefs(object);
    clear(object);
    PyTypeObject* type = Py_TYPE(object);
    type->tp_free(object);
    Py_DECREF(type);
}

PyMethodDef methods[] = {
    {"send", send_method, METH_O, "Resumes the await (as a coroutine's send)."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(throw_method)), METH_FASTCALL,
     "Raises the exception given at the await (as a coroutine's throw)."},
    {"close", close_method, METH_NOARGS, "Drops a call never awaited, unsent."},
    {"done", done_method, METH_NOARGS, "True once the call has its outcome or was cancelled."},
    {"cancelled", cancelled_method, METH_NOARGS, "True when the call was cancelled."},
    {"result", result_method, METH_NOARGS, "The call's result, or its exception raised."},
    {"exception", exception_method, METH_NOARGS, "The call's exception, or None."},
    {"add_done_callback", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(add_done_callback_method)),
     METH_FASTCALL | METH_KEYWORDS, "Calls fn(call) once the call is done, as asyncio.Future does."},
    {"remove_done_callback", remove_done_callback_method, METH_O,
     "Removes every callback equal to fn; returns how many."},
    {"cancel", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(cancel_method)),
     METH_FASTCALL | METH_KEYWORDS,
     "Gives up the call: not sent if it was not yet, its reply dropped if it was. False when done already."},
    {"get_loop", get_loop_method, METH_NOARGS, "The event loop the call belongs to."},
    {"_make_cancelled_error", make_cancelled_error_method, METH_NOARGS,
     "A CancelledError with the cancel() message, as asyncio.Future makes."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef getset[] = {
    {"_asyncio_future_blocking", get_blocking, set_blocking, nullptr, nullptr},
    {"_cancel_message", get_cancel_message, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(PendingCall, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("One call of vesk.asyncio: await it (it is a coroutine and an asyncio future).")},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(clear)},
    {Py_tp_repr, reinterpret_cast<void*>(repr)},
    {Py_tp_iter, reinterpret_cast<void*>(await_self)},
    {Py_tp_iternext, reinterpret_cast<void*>(next)},
    {Py_am_await, reinterpret_cast<void*>(await_self)},
    {Py_am_send, reinterpret_cast<void*>(send)},
    {Py_tp_methods, methods},
    {Py_tp_getset, getset},
    {Py_tp_members, members},
    {0, nullptr},
};

PyType_Spec spec{"vesk._native.PendingCall", sizeof(PendingCall), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, slots};

}  // namespace

py::object new_pending_call(py::handle loop, py::handle owner, std::unique_ptr<PendingStart> start) {
    PendingCall* self = PyObject_GC_New(PendingCall, pending_type);
    if (self == nullptr) throw py::error_already_set();
    self->weakrefs = nullptr;
    self->loop = Py_NewRef(loop.ptr());
    self->owner = owner.is_none() ? nullptr : Py_NewRef(owner.ptr());
    self->outcome = nullptr;
    self->cancel_message = nullptr;
    self->first_function = nullptr;
    self->first_context = nullptr;
    self->more_callbacks = nullptr;
    self->start = start.release();
    self->state = State::pending;
    self->failed = false;
    self->blocking = false;
    PyObject_GC_Track(self);
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(self));
}

bool pending_done(PyObject* pending) noexcept { return as_pending(pending)->state != State::pending; }

bool pending_settle(PyObject* pending, PyObject* value, bool failed) noexcept {
    PendingCall* self = as_pending(pending);
    if (self->state != State::pending) return false;
    self->state = State::finished;
    self->failed = failed;
    self->outcome = Py_NewRef(value);
    return true;
}

bool pending_has_callbacks(PyObject* pending) noexcept { return as_pending(pending)->first_function != nullptr; }

namespace {

// True when `function` is the wake-up of a task of asyncio's C Task type: the
// callback such a task adds to the future it awaits.
bool is_task_wakeup(PyObject* function) {
    if (task_type == nullptr || !PyCFunction_Check(function)) return false;
    PyObject* owner = PyCFunction_GET_SELF(function);
    return owner != nullptr && PyObject_TypeCheck(owner, task_type) &&
           std::strcmp(reinterpret_cast<PyCFunctionObject*>(function)->m_ml->ml_name, "task_wakeup") == 0;
}

// What a callback is called with: the call itself, except for the wake-up of
// a C Task. That one only asks the future it is given whether it failed, by
// its result() when it is not asyncio's own type, and then resumes the task's
// coroutine, which asks the call itself for its outcome: given a finished
// asyncio future instead, the task reads that natively, without looking
// methods up by name. A failed call's exception is then raised by the await
// rather than thrown into it: at the same point, the same object.
PyObject* wakeup_argument(PendingCall* self, PyObject* function) {
    return is_task_wakeup(function) ? finished_future : reinterpret_cast<PyObject*>(self);
}

// Runs one callback in its context; false when it raised KeyboardInterrupt or SystemExit (left set).
bool run_callback(PendingCall* self, PyObject* function, PyObject* context) {
    PyObject* result = nullptr;
    if (PyContext_Enter(context) == 0) {
        result = PyObject_CallOneArg(function, wakeup_argument(self, function));
        if (PyContext_Exit(context) < 0) Py_CLEAR(result);
    }
    if (result != nullptr) {
        Py_DECREF(result);
        return true;
    }
    if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) || PyErr_ExceptionMatches(PyExc_SystemExit)) return false;
    // As the loop does for a callback of its own: to its exception handler.
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != nullptr) PyException_SetTraceback(value, traceback);
    PyObject* message = PyUnicode_FromFormat("Exception in callback %R", function);
    PyObject* details = message == nullptr ? nullptr
                                           : Py_BuildValue("{sOsOsO}", "message", message, "exception", value,
                                                           "future", reinterpret_cast<PyObject*>(self));
    PyObject* reported = details == nullptr ? nullptr
                                            : PyObject_CallMethod(self->loop, "call_exception_handler", "O", details);
    if (reported == nullptr) PyErr_WriteUnraisable(function);
    Py_XDECREF(reported);
    Py_XDECREF(details);
    Py_XDECREF(message);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    return true;
}

}  // namespace

void pending_run_callbacks(PyObject* pending) {
    PendingCall* self = as_pending(pending);
    py::object keep = py::reinterpret_borrow<py::object>(pending);  // a callback may drop the last other reference
    release_owner(self);
    while (self->first_function != nullptr) {
        PyObject* function = std::exchange(self->first_function, nullptr);
        PyObject* context = std::exchange(self->first_context, nullptr);
        if (self->more_callbacks != nullptr && PyList_GET_SIZE(self->more_callbacks) > 0) {
            PyObject* pair = PyList_GET_ITEM(self->more_callbacks, 0);
            self->first_function = Py_NewRef(PyTuple_GET_ITEM(pair, 0));
            self->first_context = Py_NewRef(PyTuple_GET_ITEM(pair, 1));
            if (PySequence_DelItem(self->more_callbacks, 0) < 0) PyErr_Clear();
        }
        const bool went_on = run_callback(self, function, context);
        Py_DECREF(function);
        Py_DECREF(context);
        if (!went_on) {
            PyObject *type, *value, *traceback;
            PyErr_Fetch(&type, &value, &traceback);
            pending_schedule_callbacks(pending);  // the rest, through the loop
            PyErr_Restore(type, value, traceback);
            throw py::error_already_set();
        }
    }
}

void pending_schedule_callbacks(PyObject* pending) noexcept {
    PendingCall* self = as_pending(pending);
    release_owner(self);
    PyObject* function = std::exchange(self->first_function, nullptr);
    PyObject* context = std::exchange(self->first_context, nullptr);
    PyObject* more = std::exchange(self->more_callbacks, nullptr);
    if (function != nullptr && !call_soon(self, function, context)) PyErr_WriteUnraisable(pending);
    Py_XDECREF(function);
    Py_XDECREF(context);
    if (more == nullptr) return;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(more); ++i) {
        PyObject* pair = PyList_GET_ITEM(more, i);
        if (!call_soon(self, PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1))) PyErr_WriteUnraisable(pending);
    }
    Py_DECREF(more);
}

namespace {

// loop.call_soon's callback of a failing call: fails it, unless it was given up meanwhile.
PyObject* fail_callback(PyObject* error, PyObject* pending) {
    if (Py_TYPE(pending) != pending_type) {
        PyErr_SetString(PyExc_TypeError, "expected a vesk._native.PendingCall");
        return nullptr;
    }
    if (pending_settle(pending, error, true)) pending_schedule_callbacks(pending);
    Py_RETURN_NONE;
}

PyMethodDef fail_definition{"fail", fail_callback, METH_O, nullptr};

// The start of a failing call: its failure is scheduled with the loop, never given at once.
class FailLater final : public PendingStart {
public:
    explicit FailLater(py::object error) : error_(std::move(error)) {}

    void start(PyObject* pending) override {
        PyObject* fail = PyCFunction_NewEx(&fail_definition, error_.ptr(), nullptr);
        if (fail == nullptr) throw py::error_already_set();
        const bool scheduled = call_soon(as_pending(pending), fail, Py_None);
        Py_DECREF(fail);
        if (!scheduled) throw py::error_already_set();
    }

private:
    py::object error_;
};

}  // namespace

py::object new_failing_call(py::handle loop, py::handle error) {
    if (!PyExceptionInstance_Check(error.ptr())) throw py::type_error("error must be an exception instance");
    return new_pending_call(loop, py::none(), std::make_unique<FailLater>(py::reinterpret_borrow<py::object>(error)));
}

// Readies wakeup_argument; without asyncio's C module (an interpreter built
// without it), every callback gets the call itself.
void bind_task_wakeups() {
    py::module_ native_asyncio;
    try {
        native_asyncio = py::module_::import("_asyncio");
    } catch (const py::error_already_set&) {
        return;
    }
    // Made on a stand-in loop (a future asks its loop for get_debug() only, until it has
    // callbacks), so that it holds no real one.
    const py::object stand_in_loop = py::module_::import("types").attr("SimpleNamespace")(
        py::arg("get_debug") = py::cpp_function([] { return false; }));
    py::object finished = native_asyncio.attr("Future")(py::arg("loop") = stand_in_loop);
    finished.attr("set_result")(py::none());
    finished_future = finished.release().ptr();  // kept for good
    task_type = reinterpret_cast<PyTypeObject*>(py::object(native_asyncio.attr("Task")).release().ptr());
}

void bind_pending_call(py::module_& m) {
    const py::module_ exceptions = py::module_::import("asyncio.exceptions");
    cancelled_error = py::object(exceptions.attr("CancelledError")).release().ptr();  // kept for good
    invalid_state_error = py::object(exceptions.attr("InvalidStateError")).release().ptr();
    context_keyword = Py_BuildValue("(s)", "context");
    bind_task_wakeups();
    PyObject* type = PyType_FromSpec(&spec);
    if (type == nullptr) throw py::error_already_set();
    pending_type = reinterpret_cast<PyTypeObject*>(type);
    m.attr("PendingCall") = py::reinterpret_steal<py::object>(type);
    Py_INCREF(type);  // pending_type's own reference, for good
    m.def("failing_call", &new_failing_call, py::arg("loop"), py::arg("error"),
          "A PendingCall of `loop` that fails with `error` in a later step of the loop, once started as any call is.");
}

}  // namespace vesk::python
