// The makers of MigrateAbstractCommand's file checkers and of get_parent_tokens. Each returns
// the entry of the class body that binds the method, whose function reads the module's names
// from `globals` when it runs; the class holds the checkers wrapped by the module's except_log.
#pragma once

#include <pybind11/pybind11.h>

#include "pyhelpers.hpp"

namespace abstract {

namespace py = pybind11;

tamsu::ClassAttr make_check_yaml(const py::dict& globals);
tamsu::ClassAttr make_check_python(const py::dict& globals);
tamsu::ClassAttr make_check_init(const py::dict& globals);
tamsu::ClassAttr make_get_parent_tokens(const py::dict& globals);

}  // namespace abstract
