/*
 * Gives Python a decorator whose product calls a native entry function directly when the instance
 * has an engine for the running event loop, and the decorated function otherwise. Decoration reads
 * the function's signature once into fixed arrays; a call then looks up the engine, lays the
 * arguments out in parameter order and makes one vectorcall. If there is no engine or the
 * arguments do not fit, they go unchanged to the Python function, whose own binding reports the
 * mistake. bind_engine_method has to run first, since it sets the two globals the rest relies on.
 */
#include "engine_method.hpp"

#include <structmember.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>

namespace py = pybind11;

namespace vesk::python {

namespace {

// Parameters after `self`; the decorated methods take far fewer.
constexpr Py_ssize_t max_parameters = 8;

// Plain members only: the object is allocated and freed by the interpreter.
struct EngineMethod {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* function;           // the decorated function: the method's definition and its slow path
    PyObject* entry;              // entry(engine, self, *parameters)
    PyObject* engines_attribute;  // the instance attribute holding {loop: engine}
    Py_ssize_t parameters;        // after self
    Py_ssize_t positional;        // how many of them may come by position
    Py_ssize_t keyword_from;      // the first that may come by keyword (the rest are positional-only)
    std::array<PyObject*, max_parameters> names;     // each parameter's name
    std::array<PyObject*, max_parameters> defaults;  // each parameter's default, or null when required
};

// Null until bind_engine_method creates the type; make_method allocates from it.
PyTypeObject* method_type = nullptr;
PyObject* get_running_loop = nullptr;  // asyncio.events._get_running_loop: the loop, or None

EngineMethod* as_method(PyObject* object) { return reinterpret_cast<EngineMethod*>(object); }

// The engine (a new reference) of the loop running this thread, from `instance`'s engines.
// Null without an error when there is none: no running loop, or none of its engines yet.
PyObject* running_engine(EngineMethod* self, PyObject* instance) {
    PyObject* loop = PyObject_CallNoArgs(get_running_loop);
    if (loop == nullptr) return nullptr;
    PyObject* engine = nullptr;
    if (loop != Py_None) {
        PyObject* engines = PyObject_GetAttr(instance, self->engines_attribute);
        if (engines == nullptr) {
            // Not an instance the method knows: the function says what is wrong.
            if (PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_Clear();
        } else {
            // The dict lends its value, so a reference of our own is taken before `engines` is
            // released. A missing loop gives null with no error, while a failed hash or comparison
            // leaves its exception set for call() to pass on.
            if (PyDict_CheckExact(engines)) engine = Py_XNewRef(PyDict_GetItemWithError(engines, loop));
            Py_DECREF(engines);
        }
    }
    Py_DECREF(loop);
    return engine;
}

// Fills `bound` (room for max_parameters) with one argument per parameter, as
// the function would bind them; false when it would not (too many, unknown or
// repeated, missing).
bool bind_parameters(const EngineMethod* self, PyObject* const* args, Py_ssize_t given, PyObject* kwnames,
                     PyObject** bound) {
    // For f(self, a, b=1, *, c) called with (x, c=3), `given` is 1 and the result is x, 1, 3. The
    // entries are borrowed from the caller's arguments and from the defaults, so nothing needs
    // releasing when this returns false.
    if (given > self->positional) return false;
    std::fill(bound, bound + self->parameters, nullptr);
    for (Py_ssize_t i = 0; i < given; ++i) bound[i] = args[i];
    const Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < keywords; ++k) {
        PyObject* name = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t found = -1;
        // Starting at keyword_from leaves positional-only names unfound, so passing one by keyword
        // ends in the function's own TypeError.
        for (Py_ssize_t i = self->keyword_from; i < self->parameters && found < 0; ++i) {
            // Names are usually interned, so the pointer test tends to settle it; the text
            // comparison covers strings that are not.
            if (self->names[i] == name || PyUnicode_Compare(self->names[i], name) == 0) found = i;
        }
        if (found < 0 || bound[found] != nullptr) return false;
        // Vectorcall puts keyword values right after the positional ones, in the order of kwnames.
        bound[found] = args[given + k];
    }
    for (Py_ssize_t i = 0; i < self->parameters; ++i) {
        if (bound[i] == nullptr) bound[i] = self->defaults[i];
        if (bound[i] == nullptr) return false;
    }
    return true;
}

// The vectorcall target of each EngineMethod. args[0] is the instance, whether the call came
// through a bound method or straight from the type.
PyObject* call(PyObject* callable, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
    EngineMethod* self = as_method(callable);
    if (self->function == nullptr) {
        // Cleared by the garbage collector, as part of a cycle being freed.
        PyErr_SetString(PyExc_ReferenceError, "the method was cleared by the garbage collector");
        return nullptr;
    }
    // nargsf may carry a flag bit beside the count, so it must not be used as a number directly.
    const Py_ssize_t given = PyVectorcall_NARGS(nargsf);
    if (given >= 1) {
        PyObject* engine = running_engine(self, args[0]);
        // Null alone means there is no engine to use and the Python function takes over; null with
        // an exception set is a real failure and is raised.
        if (engine == nullptr && PyErr_Occurred()) return nullptr;
        // entry(engine, self, *parameters)
        std::array<PyObject*, 2 + max_parameters> entry_args;
        // Skipping self in both the pointer and the count keeps the keyword values at args[given +
        // k] inside bind_parameters. The first two places stay free for the engine and the
        // instance.
        if (engine != nullptr && bind_parameters(self, args + 1, given - 1, kwnames, entry_args.data() + 2)) {
            entry_args[0] = engine;
            entry_args[1] = args[0];
            // Everything goes by position with defaults filled in, so the entry needs no keyword
            // handling. The engine reference is held until the call returns, even if the instance
            // drops its engine meanwhile.
            PyObject* result = PyObject_Vectorcall(self->entry, entry_args.data(), 2 + self->parameters, nullptr);
            Py_DECREF(engine);
            return result;
        }
        Py_XDECREF(engine);
    }
    return PyObject_Vectorcall(self->function, args, nargsf, kwnames);
}

PyObject* descriptor_get(PyObject* method, PyObject* instance, PyObject*) {
    // Access through the class gives the method object itself, as with a plain function; access
    // through an instance binds it.
    if (instance == nullptr || instance == Py_None) return Py_NewRef(method);
    return PyMethod_New(method, instance);
}

int traverse(PyObject* object, visitproc visit, void* arg) {
    EngineMethod* self = as_method(object);
    // Instances of a heap type own a reference to their type, which the collector must be told
    // about. The name strings are not visited because strings cannot form cycles.
    Py_VISIT(Py_TYPE(object));
    Py_VISIT(self->function);
    Py_VISIT(self->entry);
    for (Py_ssize_t i = 0; i < self->parameters; ++i) Py_VISIT(self->defaults[i]);
    return 0;
}

// Breaks cycles by dropping the function, entry and defaults. The object may still be reached
// afterwards, which is why call, repr and the attribute getter test `function` for null.
int clear(PyObject* object) {
    EngineMethod* self = as_method(object);
    Py_CLEAR(self->function);
    Py_CLEAR(self->entry);
    for (Py_ssize_t i = 0; i < self->parameters; ++i) Py_CLEAR(self->defaults[i]);
    return 0;
}

void dealloc(PyObject* object) {
    EngineMethod* self = as_method(object);
    // Untracking comes first so that a collection started by the releases below cannot traverse a
    // half-dismantled object.
    PyObject_GC_UnTrack(object);
    clear(object);
    Py_CLEAR(self->engines_attribute);
    for (Py_ssize_t i = 0; i < self->parameters; ++i) Py_CLEAR(self->names[i]);
    // The type is read before the memory is freed, and its reference dropped after, because
    // tp_free is looked up through it.
    PyTypeObject* type = Py_TYPE(object);
    type->tp_free(object);
    Py_DECREF(type);
}

// __doc__, __name__, __qualname__ and __module__ are the function's.
PyObject* function_attribute(PyObject* object, void* name) {
    EngineMethod* self = as_method(object);
    if (self->function == nullptr) Py_RETURN_NONE;
    return PyObject_GetAttrString(self->function, static_cast<const char*>(name));
}

PyObject* repr(PyObject* object) {
    EngineMethod* self = as_method(object);
    if (self->function == nullptr) return PyUnicode_FromString("<engine method>");
    return PyUnicode_FromFormat("<engine method %R>", self->function);
}

// The last item of each row is the closure that function_attribute receives as `name`. With no
// setter the attributes are read-only.
PyGetSetDef getset[] = {
    {"__doc__", function_attribute, nullptr, nullptr, const_cast<char*>("__doc__")},
    {"__name__", function_attribute, nullptr, nullptr, const_cast<char*>("__name__")},
    {"__qualname__", function_attribute, nullptr, nullptr, const_cast<char*>("__qualname__")},
    {"__module__", function_attribute, nullptr, nullptr, const_cast<char*>("__module__")},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// For a type made from a spec, __vectorcalloffset__ tells the interpreter where the call pointer
// lies. __wrapped__ lets inspect.signature find the decorated function's parameters.
PyMemberDef members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(EngineMethod, vectorcall), READONLY, nullptr},
    {"__wrapped__", T_OBJECT, offsetof(EngineMethod, function), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot slots[] = {
    // No tp_doc: __doc__ is the function's (the getter above).
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(clear)},
    {Py_tp_repr, reinterpret_cast<void*>(repr)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(descriptor_get)},
    {Py_tp_getset, getset},
    {Py_tp_members, members},
    {0, nullptr},
};

// The method descriptor flag lets the interpreter call obj.method(...) with the instance as first
// argument, without creating a bound method. It requires that both routes behave the same.
PyType_Spec spec{"vesk._native.EngineMethod", sizeof(EngineMethod), 0,
                 Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR,
                 slots};

py::object make_method(const py::object& function, const py::object& entry, const py::str& engines_attribute) {
    if (!PyFunction_Check(function.ptr())) throw py::type_error("engine_method decorates a function");
    const py::object code = function.attr("__code__");
    const auto flags = code.attr("co_flags").cast<int>();
    // Variable arguments have no fixed place in the arrays that bind_parameters fills.
    if ((flags & (CO_VARARGS | CO_VARKEYWORDS)) != 0) {
        throw py::type_error("engine_method cannot decorate a function with *args or **kwargs");
    }
    const auto positional = code.attr("co_argcount").cast<Py_ssize_t>();
    const auto positional_only = code.attr("co_posonlyargcount").cast<Py_ssize_t>();
    const auto keyword_only = code.attr("co_kwonlyargcount").cast<Py_ssize_t>();
    if (positional < 1) throw py::type_error("engine_method decorates a method: its first parameter is self");
    // co_argcount includes self but not keyword-only names. For f(self, a, b=1, *, c=2) it is 3,
    // giving 3 - 1 + 1 = 3 parameters, 2 of them positional.
    const Py_ssize_t parameters = positional - 1 + keyword_only;
    if (parameters > max_parameters) {
        throw py::type_error("engine_method takes at most " + std::to_string(max_parameters) + " parameters after self");
    }
    const py::tuple names = code.attr("co_varnames");
    const py::object positional_defaults = function.attr("__defaults__");
    const py::object keyword_defaults = function.attr("__kwdefaults__");
    // An index that counts self: in that example 3 - 1 = 2, so b at index 2 takes __defaults__[0]
    // and a is required.
    const Py_ssize_t first_default =
        positional - (positional_defaults.is_none() ? 0 : py::len(positional_defaults));

    // The allocation leaves our own fields uninitialised, so they are all set before anything that
    // can throw.
    EngineMethod* self = PyObject_GC_New(EngineMethod, method_type);
    if (self == nullptr) throw py::error_already_set();
    self->vectorcall = call;
    self->function = Py_NewRef(function.ptr());
    self->entry = Py_NewRef(entry.ptr());
    PyObject* attribute = Py_NewRef(engines_attribute.ptr());
    // Interning may swap the pointer for an existing equal string, hence the local variable stored
    // afterwards.
    PyUnicode_InternInPlace(&attribute);
    self->engines_attribute = attribute;
    self->parameters = parameters;
    self->positional = positional - 1;
    // The positional-only count includes self: f(self, a, /, b) has 2, so keywords start at
    // parameter 1, which is b.
    self->keyword_from = positional_only > 1 ? positional_only - 1 : 0;
    self->names.fill(nullptr);
    self->defaults.fill(nullptr);
    // From here `method` owns the object, and an exception below frees it through dealloc; the
    // null-filled arrays make that work when only some entries are set.
    auto method = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(self));
    for (Py_ssize_t i = 0; i < parameters; ++i) {
        // co_varnames lists positional parameters first, then keyword-only ones, so i + 1 skips
        // self and covers both kinds.
        const py::object name = names[static_cast<std::size_t>(i + 1)];
        self->names[i] = Py_NewRef(name.ptr());
        PyObject* fallback = nullptr;
        if (i + 1 < positional) {
            if (i + 1 >= first_default) {
                fallback = PyTuple_GET_ITEM(positional_defaults.ptr(), i + 1 - first_default);
            }
        } else if (!keyword_defaults.is_none()) {
            fallback = PyDict_GetItemWithError(keyword_defaults.ptr(), name.ptr());
            if (fallback == nullptr && PyErr_Occurred()) throw py::error_already_set();
        }
        self->defaults[i] = Py_XNewRef(fallback);
    }
    // Tracked last, so the collector first sees the object with its fields complete.
    PyObject_GC_Track(reinterpret_cast<PyObject*>(self));
    return method;
}

}  // namespace

void bind_engine_method(py::module_& m) {
    get_running_loop = py::object(py::module_::import("asyncio.events").attr("_get_running_loop")).release().ptr();
    PyObject* type = PyType_FromSpec(&spec);
    if (type == nullptr) throw py::error_already_set();
    method_type = reinterpret_cast<PyTypeObject*>(type);
    // The module attribute takes its own reference and the one from creation is dropped here; the
    // module keeps the type alive until the next line adds another.
    m.attr("EngineMethod") = py::reinterpret_steal<py::object>(type);
    Py_INCREF(type);  // method_type's own reference, for good
    m.def(
        "engine_method",
        [](py::object entry, py::str engines_attribute) {
            return py::cpp_function([entry = std::move(entry), engines_attribute = std::move(engines_attribute)](
                                        const py::object& function) {
                return make_method(function, entry, engines_attribute);
            });
        },
        py::arg("entry"), py::arg("engines_attribute"),
        "A decorator: the method's common case, in a running loop the instance has an engine for, runs natively as "
        "entry(engine, self, *parameters); anywhere else the decorated function runs.");
}

}  // namespace vesk::python
