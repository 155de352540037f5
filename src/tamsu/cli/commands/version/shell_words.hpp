// Shell words for the version look-up and the update command: quoting, and the command line that
// runs a command inside a virtual environment.
//
// Package names, version texts and requirements come from pip's output, the package index or
// the caller; each one must reach pip as one literal word whatever it holds, so everything
// outside our own command templates is quoted for the POSIX shell here.
#pragma once

#include "pyhelpers.hpp"

namespace tamsu::shell {

inline const Id kReplace{"replace"};
inline const Id kEscapedQuote{"'\"'\"'"};
inline const Id kDotSlash{"./"};
inline const Id kSource{"source "};
inline const Id kAnd{" && "};
inline const Id kBashC{"bash -c "};
inline const Id kBinActivate{"bin/activate"};

// The text of a value kept as the caller holds it: a str, of a subclass too, as it stands (its
// own methods answer for it), anything else as str() gives it. Words taken one by one from a
// list or a command line are made plain texts with tamsu::to_str instead.
inline py::str text_of(py::handle value) {
    if (PyUnicode_Check(value.ptr())) return py::reinterpret_borrow<py::str>(value);
    return to_str(value);
}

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

// The virtual-environment wrapper: `bash -c` sourcing the environment's activation script, then
// running `command_line`. The script path is quoted for bash and the whole argument again for
// the shell that runs the wrapper, so neither shell interprets a character of the path, and
// bash receives the command line unchanged. The command runs only once the activation
// succeeded: pip must never act on the wrong environment because the path was mistyped.
inline py::str venv_wrapped(const py::str& activate_path, const py::str& command_line) {
    py::str path = activate_path;
    // `source` would take a relative path that begins with "-" for an option.
    if (PyUnicode_GET_LENGTH(path.ptr()) > 0 && PyUnicode_READ_CHAR(path.ptr(), 0) == '-') {
        path = concat({kDotSlash, path});
    }
    py::str inner = concat({kSource, quote(path), kAnd, command_line});
    return concat({kBashC, single_quoted(inner)});
}

// The line that runs `command` in the virtual environment `venv`: `command` itself when `venv`
// is false, else the wrapper that first activates the environment's bin/activate, its path
// joined with the os.path of the module whose globals are `globals`.
inline py::object command_line(const py::dict& globals, py::handle command, py::handle venv) {
    if (!truthy(venv)) return py::reinterpret_borrow<py::object>(command);
    py::object activate =
        call_method(attr(global(globals, kOs), kPath), kJoin, {venv, kBinActivate});
    return venv_wrapped(text_of(activate), to_str(command));
}

}  // namespace tamsu::shell
