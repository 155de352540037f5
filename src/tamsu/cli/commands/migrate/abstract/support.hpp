// Small helpers shared by the abstract command's pieces: Python-level operations
// spelled the way the module's code uses them.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>

#include "pyhelpers.hpp"

namespace abstract {

namespace py = pybind11;

using tamsu::contains;
using tamsu::not_equal;
using tamsu::truthy;

// A name as the module's code sees it: its global if it has one, else the builtin.
inline py::object builtin(const py::dict& globals, const char* name) {
    return tamsu::load_global(globals, name);
}

// `f"{value}"`: the standard formatting with an empty format specification.
inline py::str fmt(const py::handle& value) {
    PyObject* result = PyObject_Format(value.ptr(), nullptr);
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(result);
}

// Concatenates texts; building the result in Python keeps any code point intact.
inline py::str concat(std::initializer_list<py::object> pieces) {
    py::list parts;
    for (const auto& piece : pieces) parts.append(piece);
    return py::str("").attr("join")(parts);
}

// `obj[index]` through the object's own item lookup (IndexError as Python gives it).
inline py::object item(const py::handle& obj, Py_ssize_t index) {
    py::int_ key(index);
    PyObject* result = PyObject_GetItem(obj.ptr(), key.ptr());
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

}  // namespace abstract
