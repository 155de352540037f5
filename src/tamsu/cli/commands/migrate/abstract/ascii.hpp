// ASCII lower-casing of exact str objects: the fast path of str.lower() for ASCII text, which
// only maps A-Z.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <optional>
#include <string_view>

namespace abstract {

namespace py = pybind11;

// The lower-case form of an ASCII character.
inline char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

// The characters of `text` when it is an exact str of ASCII text, else nullopt: str.lower() of
// such a text is ascii_lower() of each character, and anything else must answer through its
// own lower().
inline std::optional<std::string_view> ascii_chars(py::handle text) {
    PyObject* obj = text.ptr();
    if (!PyUnicode_CheckExact(obj)) return std::nullopt;
    if (PyUnicode_READY(obj) < 0) throw py::error_already_set();
    if (!PyUnicode_IS_ASCII(obj)) return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(obj)),
                            static_cast<std::size_t>(PyUnicode_GET_LENGTH(obj)));
}

}  // namespace abstract
