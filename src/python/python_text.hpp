#pragma once

// Texts taken out of Python objects for the native client. Call with the
// interpreter lock held.

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::python {

// Bytes of a str (UTF-8) or bytes object, viewed in place: the object must
// stay alive, which the caller's arguments do for the whole call. TypeError
// names `what` otherwise.
std::string_view text_view(pybind11::handle object, const char* what);

// A script argument as the server receives it: an int as decimal text, str
// as UTF-8, bytes unchanged.
std::string argument_text(pybind11::handle object);

// Every item of a sequence of keys (str or bytes) or of arguments.
std::vector<std::string> texts(pybind11::handle sequence, const char* what, bool arguments);

// None as nothing, else text_view's bytes.
std::optional<std::string> optional_text(pybind11::handle text, const char* what);

// optional_text for a call's identity.
inline std::optional<std::string> optional_identity(pybind11::handle identity) {
    return optional_text(identity, "identity");
}

// The name of an object's type, for error messages.
std::string type_name(pybind11::handle object);

}  // namespace vesk::python
