// Shell quoting shared by the version look-up and the update command.
//
// Package names, version texts and requirements come from pip's output, the
// package index or the caller; each one must reach pip as one literal word
// whatever it holds, so everything outside our own command templates is quoted
// for the POSIX shell here.
#pragma once

#include "pyhelpers.hpp"

namespace tamsu::shell {

namespace py = pybind11;

inline const Id kReplace{"replace"}, kSingleQuote{"'"}, kEscapedQuote{"'\"'\"'"}, kDotSlash{"./"},
    kSource{"source "}, kAnd{" && "}, kBashC{"bash -c "};

// Characters that never need quoting in a POSIX shell word.
inline bool is_plain_char(Py_UCS4 ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
           ch == '_' || ch == '@' || ch == '%' || ch == '+' || ch == '=' || ch == ':' ||
           ch == ',' || ch == '.' || ch == '/' || ch == '-';
}

inline bool is_plain_word(const py::str& text) {
    PyObject* s = text.ptr();
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    if (n == 0) return false;
    const int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (!is_plain_char(PyUnicode_READ(kind, data, i))) return false;
    }
    return true;
}

// 'text' with every ' written as '"'"', so the shell reads it back unchanged.
inline py::str single_quoted(const py::str& text) {
    return concat(
        {kSingleQuote, call_method(text, kReplace, {kSingleQuote, kEscapedQuote}), kSingleQuote});
}

// The word as it stands when the shell would read it back unchanged, else quoted.
inline py::str quote(const py::str& text) {
    return is_plain_word(text) ? text : single_quoted(text);
}

// The virtual-environment wrapper: `bash -c` sourcing the environment's
// activation script, then running `command_line`. The script path is quoted for
// bash and the whole argument again for the shell that runs the wrapper, so
// neither shell interprets a character of the path, and bash receives the
// command line unchanged. The command runs only once the activation succeeded:
// pip must never act on the wrong environment because the path was mistyped.
inline py::str venv_wrapped(const py::str& activate_path, const py::str& command_line) {
    // `source` would take a relative path that begins with "-" for an option.
    py::str path = activate_path;
    if (PyUnicode_GET_LENGTH(path.ptr()) > 0 && PyUnicode_READ_CHAR(path.ptr(), 0) == '-') {
        path = concat({kDotSlash, path});
    }
    py::str inner = concat({kSource, quote(path), kAnd, command_line});
    return concat({kBashC, single_quoted(inner)});
}

inline const Id kOsModule{"os"}, kPath{"path"}, kBinActivate{"bin/activate"};

// The line that runs `command_line`: the line itself, or, when a virtual environment `venv` is
// given, the wrapper that first activates os.path.join(venv, "bin/activate"), with the `os`
// that the calling module's globals hold.
inline py::object run_line(const py::dict& globals, py::handle command_line, py::handle venv) {
    if (!truthy(venv)) return py::reinterpret_borrow<py::object>(command_line);
    py::object path =
        call_method(attr(global(globals, kOsModule), kPath), kJoin, {venv, kBinActivate});
    return venv_wrapped(py::str(path), py::str(command_line));
}

}  // namespace tamsu::shell
