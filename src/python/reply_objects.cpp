/*
 * Builds the Python objects that stand for server replies and client failures. The exception
 * classes sit in one table for the whole process, which load_error_classes must fill before
 * error_class, error_object or an error reply reads it. Errors are returned as instances, not
 * raised here, so the caller decides what to do with them.
 */
#include "reply_objects.hpp"

#include <string_view>

namespace py = pybind11;

namespace vesk::python {

namespace {

struct ErrorClasses {
    py::object connection, timeout, authentication, response, no_script, cluster_down, circuit_open;
};

// Allocated on first use and not destroyed, because dropping Python references at process exit
// could happen after the interpreter is gone. The owned references also keep the borrowed handles
// from error_class valid.
ErrorClasses& classes() {
    // Kept for the life of the process: the module never unloads.
    static ErrorClasses* loaded = new ErrorClasses();
    return *loaded;
}

// Server text as str; bytes that are not UTF-8 are kept as escapes.
py::str text_object(const char* data, std::size_t length) {
    // A stray byte 0xff becomes the four characters \xff, so odd server text cannot hide the error
    // it describes.
    return py::reinterpret_steal<py::str>(PyUnicode_DecodeUTF8(data, static_cast<Py_ssize_t>(length), "backslashreplace"));
}

}  // namespace

void load_error_classes() {
    py::module_ errors = py::module_::import("vesk.errors");
    ErrorClasses& all = classes();
    all.connection = errors.attr("ConnectionError");
    all.timeout = errors.attr("TimeoutError");
    all.authentication = errors.attr("AuthenticationError");
    all.response = errors.attr("ResponseError");
    all.no_script = errors.attr("NoScriptError");
    all.cluster_down = errors.attr("ClusterDownError");
    all.circuit_open = errors.attr("CircuitOpenError");
}

py::handle error_class(ErrorKind kind) {
    const ErrorClasses& all = classes();
    switch (kind) {
        // Certificate failures have no class of their own and surface as ConnectionError.
        case ErrorKind::connection:
        case ErrorKind::certificate: return all.connection;
        case ErrorKind::timeout: return all.timeout;
        case ErrorKind::authentication: return all.authentication;
        case ErrorKind::no_script: return all.no_script;
        case ErrorKind::cluster_down: return all.cluster_down;
        case ErrorKind::circuit_open: return all.circuit_open;
        case ErrorKind::response: break;
    }
    return all.response;
}

py::object error_object(const Error& failure) {
    const std::string_view message = failure.what();
    return error_class(failure.kind())(text_object(message.data(), message.size()));
}

py::object reply_object(const redisReply& reply) {
    switch (reply.type) {
        case REDIS_REPLY_INTEGER:
            return py::reinterpret_steal<py::object>(PyLong_FromLongLong(reply.integer));
        case REDIS_REPLY_STRING:
        case REDIS_REPLY_STATUS:
            // The explicit length keeps embedded null bytes; a status such as OK arrives as b"OK".
            return py::bytes(reply.str, reply.len);
        case REDIS_REPLY_ARRAY: {
            // The list starts with its full length and empty slots, each filled in order by the
            // loop; an empty array gives [].
            py::list items(reply.elements);
            for (std::size_t i = 0; i < reply.elements; ++i) {
                items[i] = reply_object(*reply.element[i]);
            }
            return std::move(items);
        }
        case REDIS_REPLY_ERROR:
            // The element takes its place in the list, so one failed command does not lose the
            // other results.
            return classes().response(text_object(reply.str, reply.len));
        default:
            return py::none();
    }
}

}  // namespace vesk::python
