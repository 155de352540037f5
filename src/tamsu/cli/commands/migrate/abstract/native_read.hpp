// The native-read policy: when a checker may read a file and match its lines natively in
// place of the module's `open` and compiled patterns, and the reading through `open` when it
// may not.
//
// The decision reads the module globals at every call, as the checkers' Python would, but
// what it derives from them is kept by the identity of the objects it was derived from and
// worked out again only when one of them changes.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <string_view>

#include "pyhelpers.hpp"

namespace abstract {

namespace py = pybind11;

// A module global that holds one of the shipped compiled patterns (scan.hpp), declared at
// namespace scope next to the checker that uses it.
class ShippedPattern {
   public:
    constexpr ShippedPattern(const char* global_name, const char* text)
        : name_(global_name), text_(text) {}

    // The name of the module global.
    const tamsu::Id& name() const { return name_; }

    // Whether the module global is still a pattern compiled from the shipped text with no
    // flags, so that the native matcher gives what the pattern gives. The verdict on a
    // pattern object is kept as long as that object is the one in place.
    bool in_place(const py::dict& globals) const;

   private:
    tamsu::Id name_;
    const char* text_;
    mutable PyObject* judged_ = nullptr;  // the pattern object last judged (owned)
    mutable bool shipped_ = false;
};

// The file-system path to read natively when that gives exactly what
// open(file_path, "r").readlines() gives for valid UTF-8: a plain text path, the
// interpreter's own open, and UTF-8 as the default text encoding. Raises the "open" audit
// event as open() does. nullopt when the interpreter must read the file itself.
std::optional<std::string> native_read_path(const py::dict& globals, py::handle file_path);

// A text that the native reader or matchers found (valid UTF-8), as a str.
py::object decode(std::string_view text);

// `with open(file_path, "r") as f: lines = f.readlines()` through the module's `open`.
py::object python_readlines(const py::dict& globals, py::handle file_path);

}  // namespace abstract
