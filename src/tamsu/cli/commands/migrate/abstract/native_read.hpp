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

#include "names.hpp"
#include "pyhelpers.hpp"
#include "text_file.hpp"

namespace abstract {

namespace py = pybind11;

// A module global that holds one of the shipped compiled patterns (patterns.hpp), declared at
// namespace scope next to the checker that uses it.
class ShippedPattern {
   public:
    constexpr ShippedPattern(const tamsu::Id& global_name, const char* text)
        : name_(global_name), text_(text) {}

    // The name of the module global.
    const tamsu::Id& name() const { return name_; }

    // Whether the module global is still a pattern compiled from the shipped text with no
    // flags, so that the native matcher gives what the pattern gives. The verdict on a
    // pattern object is kept as long as that object is the one in place.
    bool in_place(const py::dict& globals) const;

   private:
    const tamsu::Id& name_;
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

// Reads the file at `path` natively into `text` and runs `scan(text)`, both with the GIL
// released so that checker threads read and scan their files in parallel. False, with `scan`
// not run, when the file cannot be read or is not valid UTF-8.
template <class Scan>
bool read_and_scan(const std::string& path, std::string& text, Scan&& scan) {
    tamsu::ReleaseGil unlocked;
    if (!read_utf8_text(path, text)) return false;
    scan(std::string_view(text));
    return true;
}

inline const tamsu::Id kReadlines{"readlines"};

// `with open(file_path, "r") as f: body(f.readlines())` through the module's `open`. False
// when the block's __exit__ swallowed an error.
template <class Body>
bool with_lines(const py::dict& globals, py::handle file_path, Body&& body) {
    return tamsu::with_block(tamsu::call(tamsu::global(globals, kOpen), {file_path, kReadMode}),
                             [&body](py::handle f) { body(tamsu::call_method(f, kReadlines)); });
}

}  // namespace abstract
