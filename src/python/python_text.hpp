#pragma once

// Script calls' arguments taken out of Python objects, for the bindings.
// Call with the interpreter lock held.

#include <pybind11/pybind11.h>

#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::python {

namespace py = pybind11;

// Bytes of a str (UTF-8) or bytes object, viewed in place: the object must
// stay alive, which the caller's arguments do for the whole call.
inline std::string_view text_view(py::handle object, const char* what) {
    if (PyBytes_Check(object.ptr())) {
        char* data = nullptr;
        Py_ssize_t length = 0;
        PyBytes_AsStringAndSize(object.ptr(), &data, &length);
        return {data, static_cast<std::size_t>(length)};
    }
    if (PyUnicode_Check(object.ptr())) {
        Py_ssize_t length = 0;
        const char* data = PyUnicode_AsUTF8AndSize(object.ptr(), &length);
        if (data == nullptr) throw py::error_already_set();
        return {data, static_cast<std::size_t>(length)};
    }
    throw py::type_error(std::string(what) + " must be str or bytes, not " +
                         std::string(py::str(py::type::handle_of(object).attr("__name__"))));
}

// A script argument as the server receives it: an int as decimal text, str
// as UTF-8, bytes unchanged.
inline std::string argument_text(py::handle object) {
    if (PyLong_Check(object.ptr())) {
        int overflow = 0;
        const long long value = PyLong_AsLongLongAndOverflow(object.ptr(), &overflow);
        if (overflow != 0) return std::string(py::str(object));
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof(digits), value).ptr;
        return std::string(digits, end);
    }
    if (PyBytes_Check(object.ptr()) || PyUnicode_Check(object.ptr())) {
        return std::string(text_view(object, "a script argument"));
    }
    throw py::type_error("script arguments must be int, str or bytes, not " +
                         std::string(py::str(py::type::handle_of(object).attr("__name__"))));
}

inline std::vector<std::string> texts(py::handle sequence, const char* what, bool arguments) {
    if (PyUnicode_Check(sequence.ptr()) || PyBytes_Check(sequence.ptr())) {
        throw py::type_error(std::string(what) + " must be a sequence, not a single str or bytes");
    }
    std::vector<std::string> result;
    for (py::handle item : py::iter(sequence)) {
        result.push_back(arguments ? argument_text(item) : std::string(text_view(item, "a key")));
    }
    return result;
}

inline std::optional<std::string> optional_text(py::handle text, const char* what) {
    if (text.is_none()) return std::nullopt;
    return std::string(text_view(text, what));
}

inline std::optional<std::string> optional_identity(py::handle identity) { return optional_text(identity, "identity"); }

}  // namespace vesk::python
