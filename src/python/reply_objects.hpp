#pragma once

// hiredis replies and client failures as Python objects. Call with the
// interpreter lock held.

#include <hiredis/hiredis.h>
#include <pybind11/pybind11.h>

#include "errors.hpp"

namespace vesk::python {

// The vesk.errors class for a failure of this kind.
pybind11::handle error_class(ErrorKind kind);

// An instance of that class carrying the failure's message.
pybind11::object error_object(const Error& failure);

// int for an integer, bytes for a bulk or status reply, None for nil, a list
// for an array (recursively); an error element becomes a vesk.ResponseError
// instance in its place.
pybind11::object reply_object(const redisReply& reply);

// Loads vesk.errors once; must run while the module is imported.
void load_error_classes();

}  // namespace vesk::python
