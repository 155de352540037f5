// Small helpers shared by the abstract command's pieces: Python-level operations
// spelled the way the module's code uses them.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>

namespace abstract {

namespace py = pybind11;

// A name as the module's code sees it: its global if it has one, else the builtin.
inline py::object builtin(const py::dict& globals, const char* name) {
    if (globals.contains(name)) return globals[name];
    return py::module_::import("builtins").attr(name);
}

// `key in container`
inline bool contains(const py::handle& container, const py::handle& key) {
    int found = PySequence_Contains(container.ptr(), key.ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}
inline bool contains(const py::handle& container, const char* key) {
    return contains(container, py::str(key));
}

// The interpreter's truth test.
inline bool truthy(const py::handle& value) {
    int result = PyObject_IsTrue(value.ptr());
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

// `a != b` followed by a truth test (no identity shortcut, as the operator).
inline bool not_equal(const py::handle& a, const py::handle& b) {
    PyObject* result = PyObject_RichCompare(a.ptr(), b.ptr(), Py_NE);
    if (result == nullptr) throw py::error_already_set();
    return truthy(py::reinterpret_steal<py::object>(result));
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
