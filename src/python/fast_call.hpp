#pragma once

// Methods called on every request, bound with CPython's vectorcall protocol
// (METH_FASTCALL) instead of pybind11's dispatcher, which costs about a
// microsecond per call: positional arguments only, checked by the method.

#include <pybind11/pybind11.h>

#include <string>
#include <typeinfo>

namespace vesk::python {

// Runs `body` (returning a py::object) for a METH_FASTCALL function: a C++
// exception becomes the Python error it stands for, and nullptr is returned.
template <typename Body>
PyObject* fast_entry(Body&& body) noexcept {
    try {
        return body().release().ptr();
    } catch (...) {
        pybind11::detail::try_translate_exceptions();
        return nullptr;
    }
}

// Adds `definition` (static: it must outlive the class) to `cls` as a method.
inline void add_fast_method(pybind11::handle cls, PyMethodDef* definition) {
    PyObject* method = PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), definition);
    if (method == nullptr) throw pybind11::error_already_set();
    cls.attr(definition->ml_name) = pybind11::reinterpret_steal<pybind11::object>(method);
}

// Adds `definition` (static) to `module` as a function.
inline void add_fast_function(pybind11::module_& module, PyMethodDef* definition) {
    PyObject* function = PyCFunction_NewEx(definition, nullptr, module.attr("__name__").ptr());
    if (function == nullptr) throw pybind11::error_already_set();
    module.attr(definition->ml_name) = pybind11::reinterpret_steal<pybind11::object>(function);
}

// The C++ object behind `object`, an instance of T's pybind11 class (or of a
// subclass). As object.cast<T&>(), but T's class is looked up once, not per call.
template <typename T>
T& bound_instance(pybind11::handle object, const char* class_name) {
    static const pybind11::detail::type_info* const info = pybind11::detail::get_type_info(typeid(T), true);
    if (!PyObject_TypeCheck(object.ptr(), info->type)) {
        throw pybind11::type_error(std::string("expected a ") + class_name);
    }
    auto held = reinterpret_cast<pybind11::detail::instance*>(object.ptr())->get_value_and_holder(info);
    if (!held.holder_constructed()) throw pybind11::type_error(std::string(class_name) + " is not initialised");
    return *held.template value_ptr<T>();
}

// TypeError unless exactly `expected` positional arguments came.
inline void expect_arguments(const char* name, Py_ssize_t given, Py_ssize_t expected) {
    if (given != expected) {
        throw pybind11::type_error(std::string(name) + "() takes " + std::to_string(expected) +
                                   " positional arguments but " + std::to_string(given) + " were given");
    }
}

}  // namespace vesk::python
