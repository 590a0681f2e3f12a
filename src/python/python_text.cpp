/*
 * Turns Python arguments into the bytes the client works with, and refuses other types with a
 * TypeError. The str and bytes paths all go through text_view, which borrows the object's own
 * buffer; the functions that return std::string copy from that view, so their results outlive the
 * Python object.
 */
#include "python_text.hpp"

#include <charconv>

namespace py = pybind11;

namespace vesk::python {

// Keeps what follows the last dot: "vesk._native.PendingCall" gives "PendingCall", and "int" stays
// as it is.
std::string type_name(py::handle object) {
    // As type(object).__name__: a static type's tp_name carries its module.
    const std::string_view name = Py_TYPE(object.ptr())->tp_name;
    const std::size_t dot = name.rfind('.');
    return std::string(dot == std::string_view::npos ? name : name.substr(dot + 1));
}

std::string_view text_view(py::handle object, const char* what) {
    if (PyBytes_Check(object.ptr())) {
        char* data = nullptr;
        Py_ssize_t length = 0;
        // Passing a length pointer lets bytes with embedded nulls through.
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

std::string argument_text(py::handle object) {
    // bool is a subclass of int, so True is sent as "1".
    if (PyLong_Check(object.ptr())) {
        int overflow = 0;
        const long long value = PyLong_AsLongLongAndOverflow(object.ptr(), &overflow);
        // Beyond 64 bits, as with 2**63, value is only a -1 placeholder, so Python formats the
        // number.
        if (overflow != 0) return std::string(py::str(object));
        // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out
        // of room.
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

std::vector<std::string> texts(py::handle sequence, const char* what, bool arguments) {
    // Both types are iterable themselves: "abc" would otherwise pass as the three keys "a", "b"
    // and "c".
    if (PyUnicode_Check(sequence.ptr()) || PyBytes_Check(sequence.ptr())) {
        throw py::type_error(std::string(what) + " must be a sequence, not a single str or bytes");
    }
    std::vector<std::string> result;
    // Exact types only, since a subclass may define its own iteration; it takes the loop below, as
    // generators do.
    if (PyList_CheckExact(sequence.ptr()) || PyTuple_CheckExact(sequence.ptr())) {
        const Py_ssize_t count = PySequence_Fast_GET_SIZE(sequence.ptr());
        PyObject** items = PySequence_Fast_ITEMS(sequence.ptr());
        result.reserve(static_cast<std::size_t>(count));
        // An argument's conversion runs no Python code, so the list cannot change meanwhile.
        for (Py_ssize_t i = 0; i < count; ++i) {
            result.push_back(arguments ? argument_text(items[i]) : std::string(text_view(items[i], "a key")));
        }
        return result;
    }
    for (py::handle item : py::iter(sequence)) {
        result.push_back(arguments ? argument_text(item) : std::string(text_view(item, "a key")));
    }
    return result;
}

std::optional<std::string> optional_text(py::handle text, const char* what) {
    // Only None means absent: an empty str gives an optional holding an empty string.
    if (text.is_none()) return std::nullopt;
    return std::string(text_view(text, what));
}

}  // namespace vesk::python
