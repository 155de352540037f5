// Python operations for the modules' functions, each through the gate.
#include "operations.hpp"

#include <new>
#include <stdexcept>
#include <string>

namespace tamsu {

// Equal texts intern to one shared str object. Dict and attribute lookups with these names can
// then match by identity before any comparison runs.
void Id::intern() const {
    PyObject* obj = PyUnicode_InternFromString(text_);
    if (obj == nullptr) throw py::error_already_set();
    obj_ = obj;  // kept for the life of the process
}

// ---------------------------------------------------------------------------
// Errors

py::object checked(PyObject* result) {
    // The reference is stolen, so `result` must be a new reference. Passing a borrowed one would
    // drop the count below what its owner holds.
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

void raise(py::handle type, py::handle value) {
    PyErr_SetObject(type.ptr(), value.ptr());
    throw py::error_already_set();
}

void set_error_from_current_exception(PyObject* other) {
    if (thread_is_ending()) wait_for_process_end();
    try {
        // Rethrowing the in-flight exception lets the handlers below sort it by type. Outside a
        // catch block, `throw;` calls std::terminate.
        throw;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (py::builtin_exception& e) {
        // pybind11's builtin exceptions (such as value_error) set their matching Python exception
        // types.
        e.set_error();
    } catch (std::bad_alloc&) {
        // This handler must come before std::exception, which bad_alloc derives from; otherwise
        // memory errors would become `other`.
        PyErr_NoMemory();
    } catch (std::exception& e) {
        PyErr_SetString(other, e.what());
    } catch (...) {
        PyErr_SetString(other, "unknown native error");
    }
}

py::error_already_set error_from_current_exception() {
    set_error_from_current_exception(PyExc_RuntimeError);
    // A default-constructed error_already_set fetches the pending error. The error set just above
    // therefore moves into the returned object and is cleared from the thread.
    return py::error_already_set();
}

Handling::Handling(const py::error_already_set& error) {
    // As an except clause sees it: the traceback is the exception's own.
    if (error.trace() && PyException_SetTraceback(error.value().ptr(), error.trace().ptr()) < 0) {
        throw py::error_already_set();
    }
    // This is a new reference, released in the destructor; Py_XDECREF also accepts null.
    previous_ = PyErr_GetHandledException();
    PyErr_SetHandledException(error.value().ptr());
}

Handling::~Handling() {
    // The previous exception is set back first and only then released, so it is still alive when
    // it is set again.
    PyErr_SetHandledException(previous_);
    Py_XDECREF(previous_);
}

// ---------------------------------------------------------------------------
// Calls

namespace {

// This limit covers positional and keyword arguments together. The stacks hold one more slot,
// placed before the first argument.
constexpr std::size_t kMaxCallArgs = 12;

std::size_t fill(PyObject** stack, std::initializer_list<py::handle> args) {
    // The size is checked before anything is written, so the fixed stack cannot be overrun.
    if (args.size() > kMaxCallArgs) throw std::length_error("too many call arguments");
    std::size_t n = 0;
    for (py::handle arg : args) stack[n++] = arg.ptr();
    return n;
}

// Both overloads return a new reference. Interning text can fail and return null, which the caller
// passes through checked().
PyObject* name_of(const Id* name) { return Py_NewRef(name->ptr()); }
PyObject* name_of(const char* name) { return PyUnicode_InternFromString(name); }

template <class Name>
py::object call_with_keywords(py::handle fn, std::initializer_list<py::handle> args,
                              std::initializer_list<Keyword<Name>> kwargs) {
    if (args.size() + kwargs.size() > kMaxCallArgs) {
        throw std::length_error("too many call arguments");
    }
    // stack[0] is left free because PY_VECTORCALL_ARGUMENTS_OFFSET lets the callee overwrite
    // args[-1] temporarily, for example to put self in front of a bound method's arguments,
    // without copying the array.
    PyObject* stack[kMaxCallArgs + 1];
    const std::size_t n = fill(stack + 1, args);
    // Keyword values follow the positional ones in the same array, and `names` lists them in the
    // same order. Example: call_kw(f, {a}, {{"sep", s}}) gives stack[1]=a, stack[2]=s, nargs 1 and
    // names ("sep",).
    py::tuple names(kwargs.size());
    std::size_t k = 0;
    for (const auto& kw : kwargs) {
        // PyTuple_SET_ITEM steals the reference, and release() hands it over without a count
        // change.
        PyTuple_SET_ITEM(names.ptr(), k, checked(name_of(kw.name)).release().ptr());
        stack[1 + n + k] = kw.value.ptr();
        ++k;
    }
    return checked(gate([&] {
        // nargs counts only the positional arguments. With no keywords, kwnames must be null
        // rather than an empty tuple.
        return PyObject_Vectorcall(fn.ptr(), stack + 1, n | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                   kwargs.size() ? names.ptr() : nullptr);
    }));
}

py::object call_method_named(py::handle obj, PyObject* name,
                             std::initializer_list<py::handle> args) {
    PyObject* stack[kMaxCallArgs + 1];
    // For PyObject_VectorcallMethod, args[0] is the object the method is looked up on, and the
    // count includes it, hence n + 1.
    stack[0] = obj.ptr();
    const std::size_t n = fill(stack + 1, args);
    return checked(gate([&] {
        return PyObject_VectorcallMethod(name, stack, (n + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                         nullptr);
    }));
}

// This is a new reference each call. Equal texts yield the same interned object.
py::object interned(const char* text) { return checked(PyUnicode_InternFromString(text)); }

}  // namespace

py::object call(py::handle fn, std::initializer_list<py::handle> args) {
    PyObject* stack[kMaxCallArgs + 1];
    const std::size_t n = fill(stack + 1, args);
    return checked(gate([&] {
        return PyObject_Vectorcall(fn.ptr(), stack + 1, n | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                   nullptr);
    }));
}

py::object call_kw(py::handle fn, std::initializer_list<py::handle> args,
                   std::initializer_list<Keyword<const Id*>> kwargs) {
    return call_with_keywords(fn, args, kwargs);
}

py::object call_kw(py::handle fn, std::initializer_list<py::handle> args,
                   std::initializer_list<Keyword<const char*>> kwargs) {
    return call_with_keywords(fn, args, kwargs);
}

py::object call_method(py::handle obj, const Id& name, std::initializer_list<py::handle> args) {
    return call_method_named(obj, name.ptr(), args);
}

py::object call_method(py::handle obj, const char* name, std::initializer_list<py::handle> args) {
    return call_method_named(obj, interned(name).ptr(), args);
}

py::object call_with(py::handle fn, py::handle args, py::handle kwargs) {
    py::tuple empty;
    // A null tuple becomes an empty one. A missing or empty dict is passed as null, which
    // PyObject_Call accepts as "no keywords".
    PyObject* positional = args ? args.ptr() : empty.ptr();
    PyObject* keywords = kwargs && PyDict_GET_SIZE(kwargs.ptr()) > 0 ? kwargs.ptr() : nullptr;
    return checked(gate([&] { return PyObject_Call(fn.ptr(), positional, keywords); }));
}

// ---------------------------------------------------------------------------
// Attributes

py::object attr(py::handle obj, const Id& name) {
    return checked(gate([&] { return PyObject_GetAttr(obj.ptr(), name.ptr()); }));
}

py::object attr(py::handle obj, const char* name) {
    // `key` holds the interned name until the call inside the gate has returned.
    py::object key = interned(name);
    return checked(gate([&] { return PyObject_GetAttr(obj.ptr(), key.ptr()); }));
}

namespace {

void set_attr_named(py::handle obj, PyObject* name, py::handle value) {
    if (gate([&] { return PyObject_SetAttr(obj.ptr(), name, value.ptr()); }) < 0) {
        throw py::error_already_set();
    }
}

py::object attr_or_none_named(py::handle obj, PyObject* name) {
    // As with getattr's default, only an AttributeError gives None. Any other error raised by the
    // lookup propagates.
    PyObject* value = gate([&] { return PyObject_GetAttr(obj.ptr(), name); });
    if (value != nullptr) return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::none();
}

}  // namespace

void set_attr(py::handle obj, const Id& name, py::handle value) {
    set_attr_named(obj, name.ptr(), value);
}

void set_attr(py::handle obj, const char* name, py::handle value) {
    // The temporary from interned() lives until the end of the full expression, so the name
    // outlives the call.
    set_attr_named(obj, interned(name).ptr(), value);
}

py::object attr_or_none(py::handle obj, const Id& name) {
    return attr_or_none_named(obj, name.ptr());
}

py::object attr_or_none(py::handle obj, const char* name) {
    return attr_or_none_named(obj, interned(name).ptr());
}

// ---------------------------------------------------------------------------
// Truth, comparison, arithmetic

bool truthy(py::handle value) {
    // True, False and None are answered without the gate. Other objects may run __bool__ or
    // __len__, which are Python code.
    if (value.ptr() == Py_True) return true;
    if (value.ptr() == Py_False || value.ptr() == Py_None) return false;
    const int result = gate([&] { return PyObject_IsTrue(value.ptr()); });
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

bool contains(py::handle container, py::handle key) {
    // PySequence_Contains uses __contains__ when the type has it, and otherwise falls back to
    // iterating the container.
    const int found = gate([&] { return PySequence_Contains(container.ptr(), key.ptr()); });
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

bool compare(py::handle a, py::handle b, int op) {
    // A rich comparison may return any object, not only a bool. Its truth decides the answer, so
    // the result's own __bool__ may run as well.
    return truthy(checked(gate([&] { return PyObject_RichCompare(a.ptr(), b.ptr(), op); })));
}

bool is_instance(py::handle value, py::handle type) {
    const int result = gate([&] { return PyObject_IsInstance(value.ptr(), type.ptr()); });
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

py::object add(py::handle a, py::handle b) {
    return checked(gate([&] { return PyNumber_Add(a.ptr(), b.ptr()); }));
}

py::object subtract(py::handle a, py::handle b) {
    return checked(gate([&] { return PyNumber_Subtract(a.ptr(), b.ptr()); }));
}

Py_ssize_t length(py::handle obj) {
    const Py_ssize_t size = gate([&] { return PyObject_Length(obj.ptr()); });
    if (size < 0) throw py::error_already_set();
    return size;
}

// ---------------------------------------------------------------------------
// Items

py::object get_item(py::handle obj, py::handle key) {
    return checked(gate([&] { return PyObject_GetItem(obj.ptr(), key.ptr()); }));
}

py::object get_item(py::handle obj, Py_ssize_t index) {
    // An exact list or tuple with an in-range index is read directly, borrowed, with no Python
    // code. A negative or out-of-range index goes through the object's item lookup, so -1 on a
    // 3-item list gives item 2 and 5 raises IndexError.
    if (PyList_CheckExact(obj.ptr()) && index >= 0 && index < PyList_GET_SIZE(obj.ptr())) {
        return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(obj.ptr(), index));
    }
    if (PyTuple_CheckExact(obj.ptr()) && index >= 0 && index < PyTuple_GET_SIZE(obj.ptr())) {
        return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(obj.ptr(), index));
    }
    py::object key = checked(PyLong_FromSsize_t(index));
    return get_item(obj, key);
}

void set_item(py::handle obj, py::handle key, py::handle value) {
    // An exact dict's item assignment is PyDict_SetItem; the shortcut skips the dispatch.
    const int status = gate([&] {
        return PyDict_CheckExact(obj.ptr()) ? PyDict_SetItem(obj.ptr(), key.ptr(), value.ptr())
                                            : PyObject_SetItem(obj.ptr(), key.ptr(), value.ptr());
    });
    if (status < 0) throw py::error_already_set();
}

void append(py::handle list, py::handle item) {
    if (PyList_Append(list.ptr(), item.ptr()) < 0) throw py::error_already_set();
}

py::object dict_value(py::handle dict, py::handle key) {
    // The reference is borrowed. A null result with no error means the key is absent, and the
    // returned object is then null (false), not None.
    PyObject* value = gate([&] { return PyDict_GetItemWithError(dict.ptr(), key.ptr()); });
    if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(value);
}

py::object get(py::handle mapping, py::handle key) {
    // Dict subclasses and other mappings go through their own get method, so an overriding get is
    // honoured.
    if (!PyDict_CheckExact(mapping.ptr())) return call_method(mapping, kGet, {key});
    py::object value = dict_value(mapping, key);
    return value ? value : py::none();
}

// ---------------------------------------------------------------------------
// Iteration

py::object iterate(py::handle obj) {
    return checked(gate([&] { return PyObject_GetIter(obj.ptr()); }));
}

py::object next_item(py::handle iterator) {
    // PyIter_Next returns null both at the end and on an error; PyErr_Occurred tells the two
    // apart. The null object returned at the end is false.
    PyObject* item = gate([&] { return PyIter_Next(iterator.ptr()); });
    if (item == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(item);
}

py::list to_list(py::handle obj) {
    // release() followed by reinterpret_steal moves the single reference into the list type
    // without a count change.
    return py::reinterpret_steal<py::list>(
        checked(gate([&] { return PySequence_List(obj.ptr()); })).release());
}

void sort(py::handle list) {
    // The sort compares items with <, so Python code may run and raise.
    if (gate([&] { return PyList_Sort(list.ptr()); }) < 0) throw py::error_already_set();
}

std::vector<py::object> unpack(py::handle value, std::size_t count) {
    PyObject* it = gate([&] { return PyObject_GetIter(value.ptr()); });
    if (it == nullptr) {
        // Only a TypeError from iter() is replaced. For example, unpack(5, 2) raises "cannot
        // unpack non-iterable int object".
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                     Py_TYPE(value.ptr())->tp_name);
        throw py::error_already_set();
    }
    py::object iterator = py::reinterpret_steal<py::object>(it);
    std::vector<py::object> items;
    items.reserve(count);
    // Exactly `count` items are read. For example, count 2 on [1] finds the end on the second read
    // and raises "expected 2, got 1".
    while (items.size() < count) {
        py::object next = next_item(iterator);
        if (!next) {
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zd, got %zd)",
                         (Py_ssize_t)count, (Py_ssize_t)items.size());
            throw py::error_already_set();
        }
        items.push_back(std::move(next));
    }
    // One extra read detects surplus items, so an endless iterator is read only count + 1 times.
    // For example, [1, 2, 3] with count 2 raises "too many values to unpack (expected 2)".
    if (next_item(iterator)) {
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)",
                     (Py_ssize_t)count);
        throw py::error_already_set();
    }
    return items;
}

// ---------------------------------------------------------------------------
// Text

py::str to_str(py::handle value) {
    // An exact str is returned as it is. A str subclass goes through str(), so its own __str__
    // runs.
    if (PyUnicode_CheckExact(value.ptr())) return py::reinterpret_borrow<py::str>(value);
    return py::reinterpret_steal<py::str>(
        checked(gate([&] { return PyObject_Str(value.ptr()); })).release());
}

py::str fmt(py::handle value) {
    if (PyUnicode_CheckExact(value.ptr())) return py::reinterpret_borrow<py::str>(value);
    // PyObject_Format with a null spec is format(value, ""), which calls __format__ with an empty
    // spec.
    return py::reinterpret_steal<py::str>(
        checked(gate([&] { return PyObject_Format(value.ptr(), nullptr); })).release());
}

py::str concat(std::initializer_list<py::handle> pieces) {
    py::tuple items(pieces.size());
    std::size_t i = 0;
    // PyTuple_SET_ITEM steals, so each piece is given its own reference for the tuple to hold.
    // PyUnicode_Join raises TypeError for a piece that is not a str.
    for (py::handle piece : pieces) PyTuple_SET_ITEM(items.ptr(), i++, piece.inc_ref().ptr());
    return join(kEmpty, items);
}

py::str join(py::handle separator, py::handle items) {
    return py::reinterpret_steal<py::str>(
        checked(gate([&] { return PyUnicode_Join(separator.ptr(), items.ptr()); })).release());
}

py::object percent(py::handle template_text, py::handle args) {
    // On a str this is %-formatting: "%s-%d" % ("a", 1) gives "a-1". A single non-tuple `args` is
    // used as the only value.
    return checked(gate([&] { return PyNumber_Remainder(template_text.ptr(), args.ptr()); }));
}

py::object format(const char* pattern, std::initializer_list<py::handle> args) {
    return call_method(py::str(pattern), "format", args);
}

// ---------------------------------------------------------------------------
// The `with` statement

namespace {

const Id kEnter{"__enter__"};
const Id kExit{"__exit__"};

// The special method `name` of `obj`'s type. A plain function or method descriptor is kept
// unbound (`unbound` true: call it with obj first), anything else is bound through its
// descriptor, as the interpreter's special-method lookup does. A null object when the type
// has no such attribute.
py::object lookup_special(py::handle obj, const Id& name, bool& unbound) {
    PyObject* found = _PyType_Lookup(Py_TYPE(obj.ptr()), name.ptr());  // runs no Python code
    unbound = false;
    if (found == nullptr) return py::object();
    PyTypeObject* kind = Py_TYPE(found);
    // Functions and method descriptors are returned unbound, with no bound method created;
    // call_special then puts obj first.
    if (PyType_HasFeature(kind, Py_TPFLAGS_METHOD_DESCRIPTOR)) {
        unbound = true;
        return py::reinterpret_borrow<py::object>(found);
    }
    // An object without __get__, such as a callable instance stored on the class, is returned as
    // it is and called without obj.
    if (kind->tp_descr_get == nullptr) return py::reinterpret_borrow<py::object>(found);
    // Held while its __get__ runs: the lookup's reference is borrowed from the type, which
    // Python code in a __get__ could change.
    py::object keep = py::reinterpret_borrow<py::object>(found);
    return checked(gate([&] {
        // This is the same as descr.__get__(obj, type(obj)).
        return kind->tp_descr_get(found, obj.ptr(),
                                  reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())));
    }));
}

py::object call_special(py::handle fn, bool unbound, py::handle self,
                        std::initializer_list<py::handle> args) {
    if (!unbound) return call(fn, args);
    // Five slots cover self plus the three arguments of __exit__, the largest call made here.
    PyObject* stack[5];
    std::size_t n = 0;
    stack[n++] = self.ptr();
    for (py::handle arg : args) stack[n++] = arg.ptr();
    // No offset flag is passed, because stack[0] is used by self and there is no free slot before
    // the arguments.
    return checked(gate([&] { return PyObject_Vectorcall(fn.ptr(), stack, n, nullptr); }));
}

// An error's type, value or traceback may be a null handle, and a null is passed as None.
py::handle or_none(py::handle value) { return value ? value : py::handle(Py_None); }

}  // namespace

ContextManager::ContextManager(py::object manager) : manager_(std::move(manager)) {
    bool enter_unbound = false;
    // An error raised by a descriptor's __get__ is passed on. Only a missing method becomes the
    // protocol TypeError.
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
    // __enter__ is called only after both lookups have succeeded, so a missing __exit__ fails
    // before __enter__ runs.
    value_ = call_special(enter, enter_unbound, manager_, {});
}

void ContextManager::exit() {
    call_special(exit_, exit_unbound_, manager_, {Py_None, Py_None, Py_None});
}

bool ContextManager::exit(const py::error_already_set& error) {
    // The error stays the handled exception until `handling` is destroyed at return, which is
    // after __exit__ and the truth test of its answer.
    Handling handling(error);
    py::object answer =
        call_special(exit_, exit_unbound_, manager_,
                     {or_none(error.type()), or_none(error.value()), or_none(error.trace())});
    // Only a true answer counts as swallowing the error. The answer's own __bool__ may run here.
    return truthy(answer);
}

}  // namespace tamsu
