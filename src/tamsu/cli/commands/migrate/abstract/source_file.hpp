// Reading a checked file's lines the way the checkers' Python would, and deciding when the
// native reader and matchers (scan.hpp) may stand in for the interpreter.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>

namespace abstract {

namespace py = pybind11;

// `name` as the module's code resolves it when it runs: its global, else the builtin,
// else the interpreter's NameError.
py::object resolve_name(const py::dict& globals, const char* name);

// Whether the module global `name` is still a pattern compiled from `text` with no flags,
// so that the native matcher for `text` gives what the pattern gives.
bool is_shipped_pattern(const py::dict& globals, const char* name, const char* text);

// The file-system path to read natively when that gives exactly what
// open(file_path, "r").readlines() gives for valid UTF-8: a plain text path, the
// interpreter's own open, and UTF-8 as the default text encoding. Raises the "open" audit
// event as open() does. nullopt when the interpreter must read the file itself.
std::optional<std::string> native_read_path(const py::dict& globals, const py::handle& file_path);

// `with open(file_path, "r") as f: lines = f.readlines()` through the interpreter.
py::object python_readlines(const py::dict& globals, const py::handle& file_path);

}  // namespace abstract
