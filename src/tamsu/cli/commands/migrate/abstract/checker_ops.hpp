// What the checkers share: their arguments, the texts of their advice, `mapping.get`,
// iteration over lists and dict items, and the known-values filter of candidate platforms,
// with direct access for exact dicts and lists and the objects' own methods for anything else.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <initializer_list>
#include <type_traits>
#include <utility>
#include <vector>

#include "names.hpp"
#include "pyhelpers.hpp"

namespace abstract {

namespace py = pybind11;

using tamsu::append;
using tamsu::set_item;

inline const tamsu::Id kItems{"items"};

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

// The value of `key` in the exact dict `dict`, or a null object when it holds none.
inline py::object dict_value(py::handle dict, py::handle key) {
    PyObject* value = PyDict_GetItemWithError(dict.ptr(), key.ptr());
    if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(value);
}

// mapping.get(key, default), where `make_default()` makes the default only when it is passed.
template <class MakeDefault>
py::object get(py::handle mapping, py::handle key, MakeDefault make_default) {
    if (!PyDict_CheckExact(mapping.ptr())) {
        return tamsu::call_method(mapping, tamsu::kGet, {key, make_default()});
    }
    py::object value = dict_value(mapping, key);
    return value ? value : make_default();
}

// mapping.get(key)
inline py::object get(py::handle mapping, py::handle key) {
    if (!PyDict_CheckExact(mapping.ptr())) return tamsu::call_method(mapping, tamsu::kGet, {key});
    py::object value = dict_value(mapping, key);
    return value ? value : py::none();
}

// for item in items: visit(item). A visitor that returns a bool stops the loop with false.
template <class Visit>
void for_each(py::handle items, Visit&& visit) {
    auto go_on = [&visit](py::object item) {
        if constexpr (std::is_same_v<decltype(visit(std::move(item))), bool>) {
            return visit(std::move(item));
        } else {
            visit(std::move(item));
            return true;
        }
    };
    if (PyList_CheckExact(items.ptr())) {
        // As the list iterator: the length is read again at every step.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
            if (!go_on(py::reinterpret_borrow<py::object>(PyList_GET_ITEM(items.ptr(), i)))) return;
        }
        return;
    }
    PyObject* it = PyObject_GetIter(items.ptr());
    if (it == nullptr) throw py::error_already_set();
    py::object iterator = py::reinterpret_steal<py::object>(it);
    while (PyObject* next = PyIter_Next(iterator.ptr())) {
        if (!go_on(py::reinterpret_steal<py::object>(next))) return;
    }
    if (PyErr_Occurred()) throw py::error_already_set();
}

// for key, value in mapping.items(): visit(key, value)
template <class Visit>
void for_each_item(py::handle mapping, Visit&& visit) {
    if (PyDict_CheckExact(mapping.ptr())) {
        tamsu::for_each_dict_item(mapping, visit);
        return;
    }
    for_each(tamsu::call_method(mapping, kItems), [&](py::object item) {
        if (PyTuple_CheckExact(item.ptr()) && PyTuple_GET_SIZE(item.ptr()) == 2) {
            py::object key = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(item.ptr(), 0));
            py::object value = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(item.ptr(), 1));
            item = py::object();  // lets the items iterator reuse its tuple
            visit(key, value);
        } else {
            std::vector<py::object> pair = tamsu::unpack(item, 2);
            visit(pair[0], pair[1]);
        }
    });
}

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
    for_each(candidates, [&](const py::object& candidate) {
        py::object hierarchy = tamsu::global(globals, kTokenHierarchy);
        if (tamsu::contains(get(hierarchy, os_, tamsu::new_dict), candidate)) {
            append(kept, candidate);
        }
    });
    return kept;
}

}  // namespace abstract
