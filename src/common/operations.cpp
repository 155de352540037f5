// Python operations for the modules' code: calls through vectorcall, attribute access by
// interned name, truth, containment, comparison, formatting, joining, unpacking and the
// `with` statement, each with the interpreter's semantics and errors.
#include <cxxabi.h>

#include <string>

#include "pyhelpers.hpp"

namespace tamsu {

void Id::intern() const {
    PyObject* obj = PyUnicode_InternFromString(text_);
    if (obj == nullptr) throw py::error_already_set();
    obj_ = obj;  // kept for the life of the process
}

py::object checked(PyObject* result) {
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

namespace {

constexpr std::size_t kMaxCallArgs = 12;

std::size_t fill(PyObject** stack, std::initializer_list<py::handle> args) {
    if (args.size() > kMaxCallArgs) throw std::length_error("too many call arguments");
    std::size_t n = 0;
    for (py::handle arg : args) stack[n++] = arg.ptr();
    return n;
}

// A call into Python, during which the interpreter may end the thread at exit: it then
// waits here for the process to end (see wait_for_process_end).
template <class Call>
py::object into_python(Call&& call) {
    PyObject* result;
    try {
        result = call();
    } catch (abi::__forced_unwind&) {
        wait_for_process_end();
    }
    return checked(result);
}

}  // namespace

py::object call(py::handle fn, std::initializer_list<py::handle> args) {
    PyObject* stack[kMaxCallArgs + 1];
    std::size_t n = fill(stack + 1, args);
    return into_python([&] {
        return PyObject_Vectorcall(fn.ptr(), stack + 1, n | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                   nullptr);
    });
}

py::object call_kw(py::handle fn, std::initializer_list<py::handle> args,
                   std::initializer_list<std::pair<const Id*, py::handle>> kwargs) {
    PyObject* stack[kMaxCallArgs + 1];
    if (args.size() + kwargs.size() > kMaxCallArgs) {
        throw std::length_error("too many call arguments");
    }
    std::size_t n = fill(stack + 1, args);
    py::tuple names(kwargs.size());
    std::size_t k = 0;
    for (const auto& kw : kwargs) {
        PyTuple_SET_ITEM(names.ptr(), k++, Py_NewRef(kw.first->ptr()));
        stack[1 + n + k - 1] = kw.second.ptr();
    }
    return into_python([&] {
        return PyObject_Vectorcall(fn.ptr(), stack + 1, n | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                   kwargs.size() ? names.ptr() : nullptr);
    });
}

py::object call_method(py::handle obj, const Id& name, std::initializer_list<py::handle> args) {
    PyObject* stack[kMaxCallArgs + 1];
    stack[0] = obj.ptr();
    std::size_t n = fill(stack + 1, args);
    return into_python([&] {
        return PyObject_VectorcallMethod(name.ptr(), stack,
                                         (n + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    });
}

py::object call_with(py::handle fn, py::handle args, py::handle kwargs) {
    py::tuple empty;
    PyObject* positional = args ? args.ptr() : empty.ptr();
    PyObject* keywords = kwargs && PyDict_GET_SIZE(kwargs.ptr()) > 0 ? kwargs.ptr() : nullptr;
    return into_python([&] { return PyObject_Call(fn.ptr(), positional, keywords); });
}

py::object attr(py::handle obj, const Id& name) {
    return checked(PyObject_GetAttr(obj.ptr(), name.ptr()));
}

void set_attr(py::handle obj, const Id& name, py::handle value) {
    if (PyObject_SetAttr(obj.ptr(), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

py::object attr_or_none(py::handle obj, const Id& name) {
    PyObject* value = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (value != nullptr) return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::none();
}

bool truthy(py::handle value) {
    if (value.ptr() == Py_True) return true;
    if (value.ptr() == Py_False || value.ptr() == Py_None) return false;
    int result = PyObject_IsTrue(value.ptr());
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

bool contains(py::handle container, py::handle key) {
    int found = PySequence_Contains(container.ptr(), key.ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

bool compare(py::handle a, py::handle b, int op) {
    return truthy(checked(PyObject_RichCompare(a.ptr(), b.ptr(), op)));
}

bool is_instance(py::handle value, py::handle type) {
    int result = PyObject_IsInstance(value.ptr(), type.ptr());
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

py::object get_item(py::handle obj, py::handle key) {
    return checked(PyObject_GetItem(obj.ptr(), key.ptr()));
}

void set_item(py::handle obj, py::handle key, py::handle value) {
    // An exact dict's item assignment is PyDict_SetItem; the shortcut skips the dispatch.
    int status = PyDict_CheckExact(obj.ptr()) ? PyDict_SetItem(obj.ptr(), key.ptr(), value.ptr())
                                              : PyObject_SetItem(obj.ptr(), key.ptr(), value.ptr());
    if (status < 0) throw py::error_already_set();
}

void append(py::handle list, py::handle item) {
    if (PyList_Append(list.ptr(), item.ptr()) < 0) throw py::error_already_set();
}

py::object get_item(py::handle obj, Py_ssize_t index) {
    if (PyList_CheckExact(obj.ptr()) && index >= 0 && index < PyList_GET_SIZE(obj.ptr())) {
        return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(obj.ptr(), index));
    }
    if (PyTuple_CheckExact(obj.ptr()) && index >= 0 && index < PyTuple_GET_SIZE(obj.ptr())) {
        return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(obj.ptr(), index));
    }
    py::object key = checked(PyLong_FromSsize_t(index));
    return get_item(obj, key);
}

py::object add(py::handle a, py::handle b) { return checked(PyNumber_Add(a.ptr(), b.ptr())); }

py::str fmt(py::handle value) {
    if (PyUnicode_CheckExact(value.ptr())) return py::reinterpret_borrow<py::str>(value);
    return py::reinterpret_steal<py::str>(checked(PyObject_Format(value.ptr(), nullptr)).release());
}

py::str concat(std::initializer_list<py::handle> pieces) {
    py::tuple items(pieces.size());
    std::size_t i = 0;
    for (py::handle piece : pieces) PyTuple_SET_ITEM(items.ptr(), i++, piece.inc_ref().ptr());
    return join(kEmpty, items);
}

py::str join(py::handle separator, py::handle items) {
    return py::reinterpret_steal<py::str>(
        checked(PyUnicode_Join(separator.ptr(), items.ptr())).release());
}

py::object percent(py::handle template_text, py::handle args) {
    return checked(PyNumber_Remainder(template_text.ptr(), args.ptr()));
}

std::vector<py::object> unpack(py::handle value, std::size_t count) {
    PyObject* it = PyObject_GetIter(value.ptr());
    if (it == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                     Py_TYPE(value.ptr())->tp_name);
        throw py::error_already_set();
    }
    py::object iter = py::reinterpret_steal<py::object>(it);
    std::vector<py::object> items;
    items.reserve(count);
    while (items.size() < count) {
        PyObject* next = PyIter_Next(iter.ptr());
        if (next == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zd, got %zd)",
                         (Py_ssize_t)count, (Py_ssize_t)items.size());
            throw py::error_already_set();
        }
        items.push_back(py::reinterpret_steal<py::object>(next));
    }
    PyObject* extra = PyIter_Next(iter.ptr());
    if (extra != nullptr) {
        Py_DECREF(extra);
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)",
                     (Py_ssize_t)count);
        throw py::error_already_set();
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return items;
}

namespace {

const Id kEnter{"__enter__"};
const Id kExit{"__exit__"};

// The special method `name` of `obj`'s type. A plain function or method descriptor is kept
// unbound (`unbound` true: call it with obj first), anything else is bound through its
// descriptor, as the interpreter's special-method lookup does. A null object when the type
// has no such attribute.
py::object lookup_special(py::handle obj, const Id& name, bool& unbound) {
    PyObject* found = _PyType_Lookup(Py_TYPE(obj.ptr()), name.ptr());
    unbound = false;
    if (found == nullptr) return py::object();
    PyTypeObject* kind = Py_TYPE(found);
    if (PyType_HasFeature(kind, Py_TPFLAGS_METHOD_DESCRIPTOR)) {
        unbound = true;
        return py::reinterpret_borrow<py::object>(found);
    }
    if (kind->tp_descr_get == nullptr) return py::reinterpret_borrow<py::object>(found);
    // Held while its __get__ runs: the lookup's reference is borrowed from the type, which
    // Python code in a __get__ could change.
    py::object keep = py::reinterpret_borrow<py::object>(found);
    return checked(
        kind->tp_descr_get(found, obj.ptr(), reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr()))));
}

py::object call_special(py::handle fn, bool unbound, py::handle self,
                        std::initializer_list<py::handle> args) {
    if (!unbound) return call(fn, args);
    PyObject* stack[5];
    std::size_t n = 0;
    stack[n++] = self.ptr();
    for (py::handle arg : args) stack[n++] = arg.ptr();
    return into_python([&] { return PyObject_Vectorcall(fn.ptr(), stack, n, nullptr); });
}

py::handle or_none(py::handle value) { return value ? value : py::handle(Py_None); }

}  // namespace

ContextManager::ContextManager(py::object manager) : manager_(std::move(manager)) {
    bool enter_unbound = false;
    py::object enter = lookup_special(manager_, kEnter, enter_unbound);
    if (!enter) {
        if (!PyErr_Occurred()) {
            PyErr_Format(PyExc_TypeError,
                         "'%.200s' object does not support the context manager protocol",
                         Py_TYPE(manager_.ptr())->tp_name);
        }
        throw py::error_already_set();
    }
    exit_ = lookup_special(manager_, kExit, exit_unbound_);
    if (!exit_) {
        if (!PyErr_Occurred()) {
            PyErr_Format(PyExc_TypeError,
                         "'%.200s' object does not support the context manager protocol "
                         "(missed __exit__ method)",
                         Py_TYPE(manager_.ptr())->tp_name);
        }
        throw py::error_already_set();
    }
    value_ = call_special(enter, enter_unbound, manager_, {});
}

void ContextManager::exit() {
    call_special(exit_, exit_unbound_, manager_, {Py_None, Py_None, Py_None});
}

bool ContextManager::exit(const py::error_already_set& error) {
    // As an except clause sees it: the traceback is the exception's own.
    if (error.trace() && PyException_SetTraceback(error.value().ptr(), error.trace().ptr()) < 0) {
        throw py::error_already_set();
    }
    // The exception being handled before, put back however __exit__ ends.
    py::object handled = py::reinterpret_steal<py::object>(PyErr_GetHandledException());
    PyErr_SetHandledException(error.value().ptr());
    py::object answer;
    try {
        answer =
            call_special(exit_, exit_unbound_, manager_,
                         {or_none(error.type()), or_none(error.value()), or_none(error.trace())});
    } catch (...) {
        PyErr_SetHandledException(handled.ptr());
        throw;
    }
    PyErr_SetHandledException(handled.ptr());
    return truthy(answer);
}

bool ContextManager::exit_current_exception() {
    set_error_from_current_exception(PyExc_RuntimeError);
    py::error_already_set error;
    return exit(error);
}

}  // namespace tamsu
