// Python operations for the modules' functions: calls, attribute access, truth, comparison,
// item access, iteration, formatting, joining, unpacking, errors and the `with` statement, each
// with the interpreter's semantics and errors, and each through the gate (gate.hpp).
//
// Names are interned `Id`s on paths that run per file, per line or per package, and wherever a
// module global or an attribute of the modules' own classes is read; code that runs once per
// command may name the attributes of other objects as text.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "gate.hpp"
#include "ids.hpp"

namespace tamsu {

namespace py = pybind11;

// ---------------------------------------------------------------------------
// Errors

// A new reference from the C API as an object, or its pending error thrown.
py::object checked(PyObject* result);

// raise type(value): `value` is the exception's argument, or an instance of `type` to raise as
// it is.
[[noreturn]] void raise(py::handle type, py::handle value);

// Makes the C++ exception being handled the pending Python error: Python errors as they were
// raised, anything else as `other` with its message. Call only inside a catch block; it waits
// for the process end when the interpreter is ending the thread.
void set_error_from_current_exception(PyObject* other);

// The C++ exception being handled as the Python error it stands for (a RuntimeError for one
// that stands for none). Call only inside a catch block.
py::error_already_set error_from_current_exception();

// Makes `error` the exception being handled for the scope, as inside an except block: an error
// raised meanwhile gets it as its context, and logger.exception() and sys.exc_info() see it,
// with its own traceback. The exception handled before comes back at the end of the scope.
class Handling {
   public:
    explicit Handling(const py::error_already_set& error);
    ~Handling();
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;

   private:
    PyObject* previous_;
};

// `try: body() except <type> as error: ...`: the error that `body` raised, when it is an
// instance of `type` (an exception class), else nullopt; any other error passes on. The catch
// block only keeps the error, so the caller handles it once the block has ended (gate.hpp).
template <class Body>
std::optional<py::error_already_set> caught(PyObject* type, Body&& body) {
    try {
        std::forward<Body>(body)();
    } catch (py::error_already_set& error) {
        if (!error.matches(type)) throw;
        return std::move(error);
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// Calls: vectorcall, no argument tuple for positional calls

// A keyword argument: its name and value.
template <class Name>
struct Keyword {
    Name name;
    py::handle value;
};

// fn(*args)
py::object call(py::handle fn, std::initializer_list<py::handle> args = {});
// fn(*args, name=value, ...)
py::object call_kw(py::handle fn, std::initializer_list<py::handle> args,
                   std::initializer_list<Keyword<const Id*>> kwargs);
py::object call_kw(py::handle fn, std::initializer_list<py::handle> args,
                   std::initializer_list<Keyword<const char*>> kwargs);
// obj.name(*args)
py::object call_method(py::handle obj, const Id& name, std::initializer_list<py::handle> args = {});
py::object call_method(py::handle obj, const char* name,
                       std::initializer_list<py::handle> args = {});
// fn(*args, **kwargs) with a tuple and a dict (either may be null)
py::object call_with(py::handle fn, py::handle args, py::handle kwargs);

// ---------------------------------------------------------------------------
// Attributes

// obj.name
py::object attr(py::handle obj, const Id& name);
py::object attr(py::handle obj, const char* name);
// obj.name = value
void set_attr(py::handle obj, const Id& name, py::handle value);
void set_attr(py::handle obj, const char* name, py::handle value);
// getattr(obj, name, None): only a missing attribute gives None.
py::object attr_or_none(py::handle obj, const Id& name);
py::object attr_or_none(py::handle obj, const char* name);

// ---------------------------------------------------------------------------
// Truth, comparison, arithmetic

// bool(value)
bool truthy(py::handle value);
// key in container
bool contains(py::handle container, py::handle key);
// a <op> b followed by a truth test, with no identity shortcut (as the operator); the code
// calls it through the named comparisons below
bool compare(py::handle a, py::handle b, int op);
inline bool equal(py::handle a, py::handle b) { return compare(a, b, Py_EQ); }
inline bool not_equal(py::handle a, py::handle b) { return compare(a, b, Py_NE); }
inline bool less_than(py::handle a, py::handle b) { return compare(a, b, Py_LT); }
inline bool less_or_equal(py::handle a, py::handle b) { return compare(a, b, Py_LE); }
inline bool greater_than(py::handle a, py::handle b) { return compare(a, b, Py_GT); }
inline bool greater_or_equal(py::handle a, py::handle b) { return compare(a, b, Py_GE); }
// isinstance(value, type)
bool is_instance(py::handle value, py::handle type);
// a + b
py::object add(py::handle a, py::handle b);
// a - b
py::object subtract(py::handle a, py::handle b);
// len(obj)
Py_ssize_t length(py::handle obj);

// ---------------------------------------------------------------------------
// Items

// obj[key]
py::object get_item(py::handle obj, py::handle key);
// obj[index], through the object's own item lookup
py::object get_item(py::handle obj, Py_ssize_t index);
// obj[key] = value
void set_item(py::handle obj, py::handle key, py::handle value);
// list.append(item), for an exact list
void append(py::handle list, py::handle item);
// The value of `key` in the exact dict `dict`, or a null object when it holds none.
py::object dict_value(py::handle dict, py::handle key);

// mapping.get(key, default), where `make_default()` makes the default only when it is passed.
template <class MakeDefault>
py::object get(py::handle mapping, py::handle key, MakeDefault make_default) {
    if (!PyDict_CheckExact(mapping.ptr())) return call_method(mapping, kGet, {key, make_default()});
    py::object value = dict_value(mapping, key);
    return value ? value : make_default();
}
// mapping.get(key)
py::object get(py::handle mapping, py::handle key);

// {} and [], new each time.
inline py::object new_dict() { return checked(PyDict_New()); }
inline py::object new_list() { return checked(PyList_New(0)); }

// ---------------------------------------------------------------------------
// Iteration

// iter(obj)
py::object iterate(py::handle obj);
// next(iterator), or a null object when it is exhausted.
py::object next_item(py::handle iterator);
// list(obj), a new list
py::list to_list(py::handle obj);
// list.sort(), for an exact list
void sort(py::handle list);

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
    py::object iterator = iterate(items);
    while (py::object item = next_item(iterator)) {
        if (!go_on(std::move(item))) return;
    }
}

// for key, value in dict.items(): visit(key, value), for an exact dict, with the errors the
// dict's own iterator raises at each step when the dict changes under it. A visitor that
// returns a bool stops the walk with false.
template <class Visit>
void for_each_dict_item(py::handle dict, Visit&& visit) {
    PyObject* d = dict.ptr();
    const Py_ssize_t size = PyDict_GET_SIZE(d);
    Py_ssize_t left = size;
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* value;
    while (true) {
        if (PyDict_GET_SIZE(d) != size) {
            PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
            throw py::error_already_set();
        }
        if (!PyDict_Next(d, &pos, &key, &value)) return;
        if (left-- == 0) {
            PyErr_SetString(PyExc_RuntimeError, "dictionary keys changed during iteration");
            throw py::error_already_set();
        }
        auto k = py::reinterpret_borrow<py::object>(key);
        auto v = py::reinterpret_borrow<py::object>(value);
        if constexpr (std::is_same_v<decltype(visit(k, v)), bool>) {
            if (!visit(k, v)) return;
        } else {
            visit(k, v);
        }
    }
}

// `a, b, ... = value`: exactly `count` items, with the interpreter's errors.
std::vector<py::object> unpack(py::handle value, std::size_t count);

inline const Id kItems{"items"};

// for key, value in mapping.items(): visit(key, value)
template <class Visit>
void for_each_item(py::handle mapping, Visit&& visit) {
    if (PyDict_CheckExact(mapping.ptr())) {
        for_each_dict_item(mapping, visit);
        return;
    }
    for_each(call_method(mapping, kItems), [&](py::object item) {
        if (PyTuple_CheckExact(item.ptr()) && PyTuple_GET_SIZE(item.ptr()) == 2) {
            auto key = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(item.ptr(), 0));
            auto value = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(item.ptr(), 1));
            item = py::object();  // lets the items iterator reuse its tuple
            visit(key, value);
        } else {
            std::vector<py::object> pair = unpack(item, 2);
            visit(pair[0], pair[1]);
        }
    });
}

// ---------------------------------------------------------------------------
// Text

// str(value)
py::str to_str(py::handle value);
// f"{value}"
py::str fmt(py::handle value);
// The texts joined, as an f-string or "".join would give them (any code point kept).
py::str concat(std::initializer_list<py::handle> pieces);
// separator.join(items)
py::str join(py::handle separator, py::handle items);
// template % args
py::object percent(py::handle template_text, py::handle args);
// pattern.format(*args)
py::object format(const char* pattern, std::initializer_list<py::handle> args);

// ---------------------------------------------------------------------------
// The `with` statement

// The context manager of one `with` statement: __enter__ and __exit__ looked up on the
// manager's type, as the statement looks them up, with its errors when they are missing.
class ContextManager {
   public:
    // Looks up both methods and calls __enter__.
    explicit ContextManager(py::object manager);
    ContextManager(const ContextManager&) = delete;
    ContextManager& operator=(const ContextManager&) = delete;

    // What __enter__ returned: the `as` target.
    const py::object& value() const { return value_; }
    // __exit__(None, None, None)
    void exit();
    // __exit__(type, value, traceback) of `error`, with `error` as the exception being handled
    // while it runs (so that what __exit__ raises has it as its context); whether __exit__
    // answered true, that is, swallowed it.
    bool exit(const py::error_already_set& error);

   private:
    py::object manager_;
    py::object exit_;  // bound, or the plain function that takes manager_ first
    bool exit_unbound_ = false;
    py::object value_;
};

// `with manager as value: body(value)`, with the statement's semantics: whatever the body
// raises goes to __exit__ (once the handler has ended), and an exception __exit__ swallows ends
// the block quietly. Returns false when the body raised and __exit__ swallowed it.
template <class Body>
bool with_block(py::object manager, Body&& body) {
    ContextManager block(std::move(manager));
    std::optional<py::error_already_set> raised;
    try {
        body(block.value());
    } catch (py::error_already_set& error) {
        raised = std::move(error);
    } catch (...) {
        raised = error_from_current_exception();
    }
    if (!raised) {
        block.exit();
        return true;
    }
    if (block.exit(*raised)) return false;
    throw *raised;
}

}  // namespace tamsu
