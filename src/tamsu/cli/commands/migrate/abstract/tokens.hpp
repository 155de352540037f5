// The makers of the module functions `read_tokens` and `compute_tokens`.
#pragma once

#include <pybind11/pybind11.h>

namespace abstract {

namespace py = pybind11;

// read_tokens(): fills the token tables from PID_TOKENS_FILE once per process.
py::object make_read_tokens(const py::dict& globals);

// compute_tokens(token_val): the token dictionary for one value.
py::object make_compute_tokens(const py::dict& globals);

}  // namespace abstract
