// What the checkers share: their arguments, the texts of their advice and the pieces they are
// built from, and the known-values filter of candidate platforms.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <initializer_list>

#include "names.hpp"
#include "pyhelpers.hpp"

namespace abstract {

namespace py = pybind11;

// Pieces of advice texts.
inline const tamsu::Id kLineBreak{"\n"};
inline const tamsu::Id kHeaderEnd{":\n"};
inline const tamsu::Id kArrow{" -> "};
inline const tamsu::Id kOrSeparator{" or "};
inline const tamsu::Id kIsValid{" is a valid "};

// The arguments of a file checker, check_*(self, file_path, msg_queue), by name.
struct CheckerArgs {
    static tamsu::Signature signature() { return {{{"self"}, {"file_path"}, {"msg_queue"}}}; }
    explicit CheckerArgs(const tamsu::Bound& b) : self(b[0]), file_path(b[1]), msg_queue(b[2]) {}

    const py::object& self;
    const py::object& file_path;
    const py::object& msg_queue;  // a queue.Queue: one put() of the file's advice, if any
};

// Texts built from pieces that are joined once, at the end, instead of a string per line or
// per step: the same text as the f-strings, `+=` and str.join of the checkers' Python.
class Pieces {
   public:
    Pieces() = default;
    Pieces(const Pieces&) = delete;
    Pieces& operator=(const Pieces&) = delete;

    void add(py::handle piece) { tamsu::append(pieces_, piece); }
    void add(std::initializer_list<py::handle> pieces) {
        for (py::handle piece : pieces) add(piece);
    }
    py::str text() const { return tamsu::join(tamsu::kEmpty, pieces_); }

   private:
    py::list pieces_;
};

// Finding lines, each made of pieces: the text is "\n".join(lines).
class Lines {
   public:
    void add(std::initializer_list<py::handle> pieces) {
        if (count_++ > 0) pieces_.add(kLineBreak);
        pieces_.add(pieces);
    }
    bool empty() const { return count_ == 0; }
    py::str text() const { return pieces_.text(); }

   private:
    Pieces pieces_;
    std::size_t count_ = 0;
};

// What reading the local variable `name` raises when a `with` block whose __exit__ swallowed
// an error left it unset.
[[noreturn]] inline void raise_unbound_local(const char* name) {
    PyErr_Format(PyExc_UnboundLocalError,
                 "cannot access local variable '%s' where it is not associated with a value", name);
    throw py::error_already_set();
}

// [c for c in candidates if c in TOKEN_HIERARCHY.get(os_, {})]: the candidate platforms that
// the known values list under the operating system `os_`, in their order.
inline py::list known_for_os(const py::dict& globals, py::handle os_, py::handle candidates) {
    py::list kept;
    tamsu::for_each(candidates, [&](const py::object& candidate) {
        py::object hierarchy = tamsu::global(globals, kTokenHierarchy);
        if (tamsu::contains(tamsu::get(hierarchy, os_, tamsu::new_dict), candidate)) {
            tamsu::append(kept, candidate);
        }
    });
    return kept;
}

}  // namespace abstract
