// The methods of MigrateAbstractCommand. Each maker returns the method's
// function object; module.cpp assembles the class from them.
#pragma once

#include <pybind11/pybind11.h>

#include "pyhelpers.hpp"

namespace abstract {

namespace py = pybind11;

inline constexpr const char* kCommandClass = "MigrateAbstractCommand";

py::object make_init(const py::dict& globals, const tamsu::ClassCell& cell);
py::object make_run(const py::dict& globals);
py::object make_wait_for_thread_slot(const py::dict& globals);

// Checker bodies (unwrapped; the class holds them wrapped by except_log).
py::object make_check_yaml(const py::dict& globals);
py::object make_get_parent_tokens(const py::dict& globals);
py::object make_check_init(const py::dict& globals);

}  // namespace abstract
