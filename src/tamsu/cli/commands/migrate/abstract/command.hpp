// The makers of MigrateAbstractCommand's __init__, run and wait_for_thread_slot, and of except_log.
#pragma once

#include <pybind11/pybind11.h>

#include "pyhelpers.hpp"

namespace abstract {

namespace py = pybind11;

// The class, and the module global that holds it.
inline const tamsu::Id kCommandClass{"MigrateAbstractCommand"};

// Each method as the entry of the class body that binds it. __init__ calls super(), so it
// keeps the class cell.
tamsu::ClassAttr make_init(const py::dict& globals, const tamsu::ClassCell& cell);
tamsu::ClassAttr make_run(const py::dict& globals);
tamsu::ClassAttr make_wait_for_thread_slot(const py::dict& globals);

// except_log(f): the decorator of the three checkers.
py::object make_except_log(const py::dict& globals);

}  // namespace abstract
