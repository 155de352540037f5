// The makers of MigrateAbstractCommand's file checkers and of get_parent_tokens. Each returns
// the method's function object, reading the module's names from `globals` when it runs; the
// class holds the checkers wrapped by the module's except_log.
#pragma once

#include <pybind11/pybind11.h>

namespace abstract {

namespace py = pybind11;

py::object make_check_yaml(const py::dict& globals);
py::object make_check_python(const py::dict& globals);
py::object make_check_init(const py::dict& globals);
py::object make_get_parent_tokens(const py::dict& globals);

}  // namespace abstract
