// The native function type: vectorcall entry, argument binding with the interpreter's own
// TypeError texts, and the globals and captured objects kept where the collector sees them.
#include "function.hpp"

#include <Python.h>  // before structmember.h, which needs it
#include <structmember.h>

#include <algorithm>
#include <stdexcept>

#include "module.hpp"
#include "operations.hpp"

namespace tamsu {

struct BoundAccess {
    static std::array<py::object, kMaxParams>& values(Bound& b) { return b.values_; }
    static void set_context(Bound& b, PyObject* globals, PyObject* closure) {
        b.globals_ = py::reinterpret_borrow<py::dict>(globals);
        b.closure_ = closure;
    }
};

py::handle Bound::closure(std::size_t i) const { return PyTuple_GET_ITEM(closure_, i); }

namespace {

struct NativeFunction {
    PyObject_HEAD vectorcallfunc vectorcall;
    Body body;
    PyObject* globals;   // the defining module's namespace
    PyObject* closure;   // tuple of captured objects
    PyObject* params;    // tuple of interned parameter names
    PyObject* defaults;  // tuple of the defaults of the last len(defaults) parameters
    Py_ssize_t nrequired;
    int varargs;
    int varkw;
    PyObject* dict;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* weakrefs;
};

// ---------------------------------------------------------------------------
// Binding errors, worded as the interpreter words them

[[noreturn]] void raise_type_error(PyObject* message) {
    if (message != nullptr) {
        PyErr_SetObject(PyExc_TypeError, message);
        Py_DECREF(message);
    }
    throw py::error_already_set();
}

// 'a'  /  'a' and 'b'  /  'a', 'b', and 'c'
std::string quoted_names(const std::vector<const char*>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += "'";
        out += names[i];
        out += "'";
    }
    return out;
}

[[noreturn]] void too_many_positional(NativeFunction* f, Py_ssize_t nargs) {
    const Py_ssize_t nparams = PyTuple_GET_SIZE(f->params);
    PyObject* message;
    if (f->nrequired == nparams) {
        message = PyUnicode_FromFormat("%U() takes %zd positional argument%s but %zd %s given",
                                       f->qualname, nparams, nparams == 1 ? "" : "s", nargs,
                                       nargs == 1 ? "was" : "were");
    } else {
        message = PyUnicode_FromFormat(
            "%U() takes from %zd to %zd positional arguments but %zd %s given", f->qualname,
            f->nrequired, nparams, nargs, nargs == 1 ? "was" : "were");
    }
    raise_type_error(message);
}

// The positional arguments: the parameters they fill and, with *args, the rest of them.
void bind_positional(NativeFunction* f, PyObject* const* args, Py_ssize_t nargs, Bound& bound) {
    auto& values = BoundAccess::values(bound);
    const Py_ssize_t nparams = PyTuple_GET_SIZE(f->params);
    const Py_ssize_t npos = std::min(nargs, nparams);
    for (Py_ssize_t i = 0; i < npos; ++i) values[i] = py::reinterpret_borrow<py::object>(args[i]);
    if (f->varargs) {
        py::object rest = checked(PyTuple_New(nargs > nparams ? nargs - nparams : 0));
        for (Py_ssize_t i = nparams; i < nargs; ++i) {
            PyTuple_SET_ITEM(rest.ptr(), i - nparams, Py_NewRef(args[i]));
        }
        bound.rest = py::reinterpret_steal<py::tuple>(rest.release());
    }
}

// The index of the parameter named `key`, or -1: the interned names are compared by identity
// first, then by equality.
Py_ssize_t parameter_index(NativeFunction* f, PyObject* key) {
    const Py_ssize_t nparams = PyTuple_GET_SIZE(f->params);
    for (Py_ssize_t i = 0; i < nparams; ++i) {
        if (PyTuple_GET_ITEM(f->params, i) == key) return i;
    }
    for (Py_ssize_t i = 0; i < nparams; ++i) {
        const int same = gate(
            [&] { return PyObject_RichCompareBool(PyTuple_GET_ITEM(f->params, i), key, Py_EQ); });
        if (same < 0) throw py::error_already_set();
        if (same) return i;
    }
    return -1;
}

// The keyword arguments, named by `kwnames` and valued by `kwvalues`: each fills its parameter
// or, with **kwargs, goes to the rest of them.
void bind_keywords(NativeFunction* f, PyObject* const* kwvalues, PyObject* kwnames, Bound& bound) {
    auto& values = BoundAccess::values(bound);
    if (f->varkw) bound.kwrest = py::dict();
    const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        PyObject* value = kwvalues[k];
        const Py_ssize_t index = parameter_index(f, key);
        if (index >= 0) {
            if (values[index]) {
                raise_type_error(PyUnicode_FromFormat("%U() got multiple values for argument '%U'",
                                                      f->qualname,
                                                      PyTuple_GET_ITEM(f->params, index)));
            }
            values[index] = py::reinterpret_borrow<py::object>(value);
        } else if (f->varkw) {
            // A keyword of a str subclass hashes through its own __hash__.
            if (gate([&] { return PyDict_SetItem(bound.kwrest.ptr(), key, value); }) < 0) {
                throw py::error_already_set();
            }
        } else {
            raise_type_error(PyUnicode_FromFormat("%U() got an unexpected keyword argument '%U'",
                                                  f->qualname, key));
        }
    }
}

// The parameters that no argument filled: their defaults, or the error that names those that
// have none.
void bind_defaults(NativeFunction* f, Bound& bound) {
    auto& values = BoundAccess::values(bound);
    const Py_ssize_t nparams = PyTuple_GET_SIZE(f->params);
    const Py_ssize_t first_default = nparams - PyTuple_GET_SIZE(f->defaults);
    std::vector<const char*> missing;
    for (Py_ssize_t i = 0; i < nparams; ++i) {
        if (values[i]) continue;
        if (i >= first_default) {
            values[i] = py::reinterpret_borrow<py::object>(
                PyTuple_GET_ITEM(f->defaults, i - first_default));
        } else {
            const char* name = PyUnicode_AsUTF8(PyTuple_GET_ITEM(f->params, i));
            if (name == nullptr) throw py::error_already_set();
            missing.push_back(name);
        }
    }
    if (!missing.empty()) {
        std::string text = quoted_names(missing);
        raise_type_error(PyUnicode_FromFormat("%U() missing %zd required positional argument%s: %s",
                                              f->qualname, (Py_ssize_t)missing.size(),
                                              missing.size() == 1 ? "" : "s", text.c_str()));
    }
}

// Binds a call with keywords or with too few or too many positional arguments.
void bind_general(NativeFunction* f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                  Bound& bound) {
    bind_positional(f, args, nargs, bound);
    // Keywords are checked before the positional count, as the interpreter does.
    bind_keywords(f, args + nargs, kwnames, bound);
    if (nargs > PyTuple_GET_SIZE(f->params) && !f->varargs) too_many_positional(f, nargs);
    bind_defaults(f, bound);
}

PyObject* vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* f = reinterpret_cast<NativeFunction*>(callable);
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (f->globals == nullptr) {
        // Only a finalizer can reach a function the collector has cleared.
        PyErr_Format(PyExc_RuntimeError, "%U() called after its module was cleared", f->qualname);
        return nullptr;
    }
    Bound bound;
    try {
        BoundAccess::set_context(bound, f->globals, f->closure);
        const Py_ssize_t nparams = PyTuple_GET_SIZE(f->params);
        if (kwnames == nullptr && !f->varargs && !f->varkw && nargs >= f->nrequired &&
            nargs <= nparams) {
            auto& values = BoundAccess::values(bound);
            for (Py_ssize_t i = 0; i < nargs; ++i) {
                values[i] = py::reinterpret_borrow<py::object>(args[i]);
            }
            const Py_ssize_t first_default = nparams - PyTuple_GET_SIZE(f->defaults);
            for (Py_ssize_t i = nargs; i < nparams; ++i) {
                values[i] = py::reinterpret_borrow<py::object>(
                    PyTuple_GET_ITEM(f->defaults, i - first_default));
            }
        } else {
            bind_general(f, args, nargs, kwnames, bound);
        }
        return f->body(bound).release().ptr();
    } catch (...) {
        set_error_from_current_exception(PyExc_RuntimeError);
    }
    return nullptr;
}

PyObject* descr_get(PyObject* self, PyObject* obj, PyObject* /*type*/) {
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

PyObject* repr(NativeFunction* self) {
    return PyUnicode_FromFormat("<function %S at %p>", self->qualname, (void*)self);
}

int traverse(NativeFunction* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(self->globals);
    Py_VISIT(self->closure);
    Py_VISIT(self->params);
    Py_VISIT(self->defaults);
    Py_VISIT(self->dict);
    Py_VISIT(self->name);
    Py_VISIT(self->qualname);
    Py_VISIT(self->module);
    Py_VISIT(self->doc);
    return 0;
}

int clear(NativeFunction* self) {
    Py_CLEAR(self->globals);
    Py_CLEAR(self->closure);
    Py_CLEAR(self->dict);
    Py_CLEAR(self->module);
    Py_CLEAR(self->doc);
    // params, defaults, name and qualname hold no reference back to the function's module
    // (names and defaults are made by the module body); they stay for the error texts and the
    // signature of a function that is still called while its module is being torn down.
    return 0;
}

void dealloc(NativeFunction* self) {
    PyTypeObject* tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (self->weakrefs != nullptr) PyObject_ClearWeakRefs(reinterpret_cast<PyObject*>(self));
    clear(self);
    Py_CLEAR(self->params);
    Py_CLEAR(self->defaults);
    Py_CLEAR(self->name);
    Py_CLEAR(self->qualname);
    tp->tp_free(self);
    Py_DECREF(tp);
}

// __module__ is served by getattro/setattro below: a member of that name in the type's dict
// would hide the type's own __module__ text.
PyMemberDef members[] = {
    {"__doc__", T_OBJECT, offsetof(NativeFunction, doc), 0, nullptr},
    {"__globals__", T_OBJECT, offsetof(NativeFunction, globals), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(NativeFunction, vectorcall), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(NativeFunction, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(NativeFunction, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// __name__ and __qualname__ take strings only, with a function's own error.
template <std::size_t Offset>
PyObject* get_text(PyObject* self, void*) {
    PyObject* value = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + Offset);
    if (value == nullptr) value = Py_None;
    Py_INCREF(value);
    return value;
}

template <std::size_t Offset>
int set_text(PyObject* self, PyObject* value, void* closure) {
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object",
                     static_cast<const char*>(closure));
        return -1;
    }
    Py_INCREF(value);
    Py_SETREF(*reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + Offset), value);
    return 0;
}

const Id kSignature{"__signature__"};
const Id kModule{"__module__"};

bool is_module_name(PyObject* name) {
    return name == kModule.ptr() ||
           (PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "__module__") == 0);
}

// The function's __module__: any object, None once deleted, as for a Python function.
PyObject* getattro(PyObject* self, PyObject* name) {
    if (!is_module_name(name)) return PyObject_GenericGetAttr(self, name);
    PyObject* module = reinterpret_cast<NativeFunction*>(self)->module;
    return Py_NewRef(module == nullptr ? Py_None : module);
}

int setattro(PyObject* self, PyObject* name, PyObject* value) {
    if (!is_module_name(name)) return PyObject_GenericSetAttr(self, name, value);
    Py_XINCREF(value);
    Py_XSETREF(reinterpret_cast<NativeFunction*>(self)->module, value);
    return 0;
}

// Functions are copied as themselves and pickled by reference, found again through their
// module and qualified name, as the pickle and copy modules treat Python functions.
PyObject* reduce(PyObject* self, PyObject*) {
    return Py_NewRef(reinterpret_cast<NativeFunction*>(self)->qualname);
}

PyMethodDef methods[] = {
    {"__reduce__", reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// __signature__, for inspect and help(): built on demand from the parameters the function
// binds, so that importing a module does not import inspect. A value assigned to it is kept in
// the instance dict and wins, as for a Python function.
PyObject* get_signature(PyObject* self, void*) {
    auto* fn = reinterpret_cast<NativeFunction*>(self);
    try {
        if (fn->dict != nullptr) {
            PyObject* own = PyDict_GetItemWithError(fn->dict, kSignature.ptr());
            if (own != nullptr) return Py_NewRef(own);
            if (PyErr_Occurred()) return nullptr;
        }
        py::object inspect = import_top(py::reinterpret_borrow<py::dict>(fn->globals), "inspect");
        py::object parameter = attr(inspect, "Parameter");
        py::object positional = attr(parameter, "POSITIONAL_OR_KEYWORD");
        py::list params;
        const Py_ssize_t nparams = PyTuple_GET_SIZE(fn->params);
        const Py_ssize_t first_default = nparams - PyTuple_GET_SIZE(fn->defaults);
        for (Py_ssize_t i = 0; i < nparams; ++i) {
            py::handle name = PyTuple_GET_ITEM(fn->params, i);
            if (i < first_default) {
                append(params, call(parameter, {name, positional}));
            } else {
                py::handle value = PyTuple_GET_ITEM(fn->defaults, i - first_default);
                append(params, call_kw(parameter, {name, positional}, {{"default", value}}));
            }
        }
        if (fn->varargs) {
            append(params, call(parameter, {py::str("args"), attr(parameter, "VAR_POSITIONAL")}));
        }
        if (fn->varkw) {
            append(params, call(parameter, {py::str("kwargs"), attr(parameter, "VAR_KEYWORD")}));
        }
        return call(attr(inspect, "Signature"), {params}).release().ptr();
    } catch (...) {
        set_error_from_current_exception(PyExc_RuntimeError);
        return nullptr;
    }
}

int set_signature(PyObject* self, PyObject* value, void*) {
    PyObject* dict = PyObject_GenericGetDict(self, nullptr);
    if (dict == nullptr) return -1;
    int result = value == nullptr ? PyDict_DelItem(dict, kSignature.ptr())
                                  : PyDict_SetItem(dict, kSignature.ptr(), value);
    Py_DECREF(dict);
    // Deleting one that was never set is a missing attribute, not a missing key.
    if (result < 0 && value == nullptr && PyErr_ExceptionMatches(PyExc_KeyError)) {
        PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute '__signature__'",
                     Py_TYPE(self)->tp_name);
    }
    return result;
}

PyGetSetDef getset[] = {
    {"__signature__", get_signature, set_signature, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__name__", get_text<offsetof(NativeFunction, name)>, set_text<offsetof(NativeFunction, name)>,
     nullptr, const_cast<char*>("__name__")},
    {"__qualname__", get_text<offsetof(NativeFunction, qualname)>,
     set_text<offsetof(NativeFunction, qualname)>, nullptr, const_cast<char*>("__qualname__")},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_call, (void*)PyVectorcall_Call},
    {Py_tp_descr_get, (void*)descr_get},
    {Py_tp_repr, (void*)repr},
    {Py_tp_traverse, (void*)traverse},
    {Py_tp_clear, (void*)clear},
    {Py_tp_dealloc, (void*)dealloc},
    {Py_tp_getattro, (void*)getattro},
    {Py_tp_setattro, (void*)setattro},
    {Py_tp_members, (void*)members},
    {Py_tp_methods, (void*)methods},
    {Py_tp_getset, (void*)getset},
    {0, nullptr},
};

// Method-descriptor behaviour lets `obj.method(...)` call the function without making a bound
// method first, as for Python functions. Functions are made only by the modules' code: a blank
// one made from Python would have nothing to run.
PyType_Spec spec = {
    "tamsu.function",
    sizeof(NativeFunction),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    slots,
};

// One type object per extension module file, made on first use and kept for the life of the
// process (every function object holds a reference to it).
PyTypeObject* function_type() {
    static PyTypeObject* type = nullptr;
    if (type == nullptr) {
        type = reinterpret_cast<PyTypeObject*>(checked(PyType_FromSpec(&spec)).release().ptr());
    }
    return type;
}

}  // namespace

py::object make_function(const FunctionInfo& info, const Signature& sig, Body body,
                         const py::dict& globals, std::initializer_list<py::handle> closure) {
    if (sig.params.size() > kMaxParams) throw std::length_error("too many parameters");
    py::tuple params(sig.params.size());
    std::vector<py::object> defaults;
    Py_ssize_t nrequired = 0;
    for (std::size_t i = 0; i < sig.params.size(); ++i) {
        PyTuple_SET_ITEM(params.ptr(), i,
                         checked(PyUnicode_InternFromString(sig.params[i].name)).release().ptr());
        if (sig.params[i].default_value) {
            defaults.push_back(sig.params[i].default_value);
        } else {
            if (!defaults.empty()) throw std::invalid_argument("required parameter after default");
            ++nrequired;
        }
    }
    py::tuple default_values(defaults.size());
    for (std::size_t i = 0; i < defaults.size(); ++i) {
        PyTuple_SET_ITEM(default_values.ptr(), i, defaults[i].inc_ref().ptr());
    }
    py::tuple captured(closure.size());
    std::size_t index = 0;
    for (py::handle item : closure) {
        PyTuple_SET_ITEM(captured.ptr(), index++, item.inc_ref().ptr());
    }
    py::str name(info.name);
    py::str qualname(info.qualname.empty() ? info.name : info.qualname);
    py::str module(info.module);
    py::object doc = info.doc ? py::object(py::str(*info.doc)) : py::object(py::none());

    auto* self = PyObject_GC_New(NativeFunction, function_type());
    if (self == nullptr) throw py::error_already_set();
    self->vectorcall = vectorcall;
    self->body = body;
    self->globals = globals.inc_ref().ptr();
    self->closure = captured.release().ptr();
    self->params = params.release().ptr();
    self->defaults = default_values.release().ptr();
    self->nrequired = nrequired;
    self->varargs = sig.rest != Rest::kNone;
    self->varkw = sig.rest == Rest::kArgsAndKwargs;
    self->dict = nullptr;
    self->name = name.release().ptr();
    self->qualname = qualname.release().ptr();
    self->module = module.release().ptr();
    self->doc = doc.release().ptr();
    self->weakrefs = nullptr;
    PyObject_GC_Track(self);
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(self));
}

FunctionInfo function_info(const py::dict& globals, const Id& name,
                           std::optional<std::string> doc) {
    return FunctionInfo{name.text(), name.text(), to_str(global(globals, kModuleName)),
                        std::move(doc)};
}

}  // namespace tamsu
