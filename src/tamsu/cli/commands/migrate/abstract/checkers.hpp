// The makers of the checker methods of MigrateAbstractCommand and of get_parent_tokens.
#pragma once

#include <pybind11/pybind11.h>

namespace abstract {

namespace py = pybind11;

// The checker bodies, unwrapped; the class holds them wrapped by the module's except_log.
// Each reads the module's names from `globals` when it runs.
py::object make_check_yaml(const py::dict& globals);
py::object make_check_python(const py::dict& globals);
py::object make_check_init(const py::dict& globals);
py::object make_get_parent_tokens(const py::dict& globals);

}  // namespace abstract
