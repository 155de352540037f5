/*
 * Implements a Python callable type backed by a C++ closure, plus helpers that build module
 * contents with the interpreter's semantics. make_function allocates a GC-tracked object that owns
 * a heap-allocated NativeImpl along with name, qualname, module, doc and an optional parameter
 * spec. Calls go through call_impl, which turns any C++ exception into a pending Python error. The
 * Signature overload wraps the closure so that bind_args maps arguments onto parameters with the
 * interpreter's error messages. It also stores a (params, varargs, varkw) tuple from which
 * get_signature builds an inspect.Signature on demand. The other helpers wrap C API calls that
 * report failure through their return value and throw py::error_already_set instead, until
 * call_impl or run_module_body converts the error back.
 */
#include "pyhelpers.hpp"

#include <structmember.h>

#include <new>
#include <stdexcept>

namespace tamsu {

namespace {

// ---------------------------------------------------------------------------
// The function type

struct NativeFunction {
    // impl is owned by the object and deleted only in dealloc. The PyObject* fields after it are
    // strong references, which traverse visits and clear releases.
    PyObject_HEAD NativeImpl* impl;
    // Created lazily by PyObject_GenericGetDict, through __dict__ or set_signature; the
    // __dictoffset__ member below is how the type learns where this field lives.
    PyObject* dict;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    // Managed by the weakref machinery and not a counted reference, so traverse and clear skip it
    // and dealloc only clears weak references through it.
    PyObject* weakrefs;
    // (params, varargs, varkw), params a tuple of (name, () or (default,)); what
    // __signature__ is built from, for functions made with a Signature.
    PyObject* signature;
};

// Makes the C++ exception being handled the pending Python error: Python errors
// as they were raised, anything else as `other` with its message.
void set_error_from_current_exception(PyObject* other) {
    // Rethrowing lets one catch chain classify whatever exception the caller is handling. This
    // must be called from inside a catch block, where a bare throw has an exception to rethrow.
    try {
        throw;
    } catch (py::error_already_set& e) {
        // The saved Python type, value and traceback are put back as they were raised.
        e.restore();
    } catch (py::builtin_exception& e) {
        e.set_error();
    } catch (std::bad_alloc&) {
        // Out of memory maps to MemoryError with no message taken from what().
        PyErr_NoMemory();
    } catch (std::exception& e) {
        PyErr_SetString(other, e.what());
    } catch (...) {
        PyErr_SetString(other, "unknown native error");
    }
}

// The tp_call slot returns a new reference, or null with an error set.
PyObject* call_impl(NativeFunction* self, PyObject* args, PyObject* kwargs) {
    try {
        py::tuple a = py::reinterpret_borrow<py::tuple>(args);
        // kwargs is null when the call passes no keywords, so an empty dict is made and the
        // closure always receives a dict.
        py::dict k = kwargs ? py::reinterpret_borrow<py::dict>(kwargs) : py::dict();
        py::object result = (*self->impl)(std::move(a), std::move(k));
        // release() hands the reference to the interpreter so that result's destructor does not
        // drop it.
        return result.release().ptr();
    } catch (...) {
        set_error_from_current_exception(PyExc_RuntimeError);
    }
    return nullptr;
}

PyObject* descr_get(PyObject* self, PyObject* obj, PyObject* /*type*/) {
    // Reached through the class (obj null or None), the function returns itself. Reached through
    // an instance, it becomes a bound method with obj as its first argument, as a Python function
    // does.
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
    // Each instance holds a reference to its heap type, which dealloc releases, so the collector
    // must see that edge.
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(self->dict);
    Py_VISIT(self->name);
    Py_VISIT(self->qualname);
    Py_VISIT(self->module);
    Py_VISIT(self->doc);
    Py_VISIT(self->signature);
    return 0;
}

// Breaks cycles by dropping the Python references. impl is left alone, because only dealloc
// deletes it.
int clear(NativeFunction* self) {
    Py_CLEAR(self->dict);
    Py_CLEAR(self->name);
    Py_CLEAR(self->qualname);
    Py_CLEAR(self->module);
    Py_CLEAR(self->doc);
    Py_CLEAR(self->signature);
    return 0;
}

void dealloc(NativeFunction* self) {
    // The type is saved first because the object's memory is gone after tp_free, and the
    // instance's reference to its type is dropped last.
    PyTypeObject* tp = Py_TYPE(self);
    // Untracking first keeps the collector from visiting a half-destroyed object while weakref
    // callbacks or releases run arbitrary code.
    PyObject_GC_UnTrack(self);
    if (self->weakrefs != nullptr) PyObject_ClearWeakRefs(reinterpret_cast<PyObject*>(self));
    clear(self);
    // Deleting the closure can release Python objects it captured, such as a Signature's default
    // values.
    delete self->impl;
    self->impl = nullptr;
    tp->tp_free(self);
    Py_DECREF(tp);
}

// __module__ and __doc__ are writable object slots; deleting one stores null, which reads back as
// None. The two offset entries set the type's dict and weaklist offsets through PyType_FromSpec.
PyMemberDef members[] = {
    {"__module__", T_OBJECT, offsetof(NativeFunction, module), 0, nullptr},
    {"__doc__", T_OBJECT, offsetof(NativeFunction, doc), 0, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(NativeFunction, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(NativeFunction, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// __name__ and __qualname__ take strings only, with a function's own error.
template <size_t Offset>
PyObject* get_text(PyObject* self, void*) {
    // Reads the PyObject* field Offset bytes into the object, where Offset comes from
    // offsetof(NativeFunction, ...).
    PyObject* value = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + Offset);
    if (value == nullptr) value = Py_None;  // only after the collector has cleared it
    Py_INCREF(value);
    return value;
}

template <size_t Offset>
int set_text(PyObject* self, PyObject* value, void* closure) {
    // A null value means deletion, and it is refused like a non-string, so setting never leaves
    // the name null. The closure carries the attribute name, giving messages such as "__name__
    // must be set to a string object".
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object",
                     static_cast<const char*>(closure));
        return -1;
    }
    Py_INCREF(value);
    // Py_SETREF stores the new value before dropping the old one, so code run by the old value's
    // release never sees a freed field.
    Py_SETREF(*reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + Offset), value);
    return 0;
}

// __signature__, for inspect and help(): built on demand from the parameters the
// function binds, so that importing a module does not import inspect. A value
// assigned to it is kept in the instance dict and wins, as for a Python function.
PyObject* get_signature(PyObject* self, void*) {
    auto* fn = reinterpret_cast<NativeFunction*>(self);
    if (fn->dict != nullptr) {
        // PyDict_GetItemString returns a borrowed reference, hence the incref before returning.
        if (PyObject* own = PyDict_GetItemString(fn->dict, "__signature__")) {
            Py_INCREF(own);
            return own;
        }
    }
    // A function made without a Signature has no spec, so the attribute behaves as absent and
    // hasattr reports False.
    if (fn->signature == nullptr) {
        PyErr_SetString(PyExc_AttributeError, "__signature__");
        return nullptr;
    }
    try {
        py::object inspect = py::module_::import("inspect");
        py::object parameter = inspect.attr("Parameter");
        py::tuple spec = py::reinterpret_borrow<py::tuple>(fn->signature);
        py::list params;
        // Each item is (name, ()) for a required parameter or (name, (default,)) otherwise; the
        // 1-tuple keeps a default of None distinct from no default. For example, ((("self", ()),
        // ("n", (3,))), False, True) gives (self, n=3, **kwargs).
        for (py::handle item : spec[0]) {
            py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
            py::tuple dflt = pair[1];
            if (dflt.empty()) {
                params.append(parameter(pair[0], parameter.attr("POSITIONAL_OR_KEYWORD")));
            } else {
                params.append(parameter(pair[0], parameter.attr("POSITIONAL_OR_KEYWORD"),
                                        py::arg("default") = dflt[0]));
            }
        }
        // The spec keeps only flags for the variadic parameters, so they are always shown as args
        // and kwargs.
        if (truthy(spec[1])) params.append(parameter("args", parameter.attr("VAR_POSITIONAL")));
        if (truthy(spec[2])) params.append(parameter("kwargs", parameter.attr("VAR_KEYWORD")));
        return inspect.attr("Signature")(params).release().ptr();
    } catch (...) {
        set_error_from_current_exception(PyExc_RuntimeError);
        return nullptr;
    }
}

int set_signature(PyObject* self, PyObject* value, void*) {
    // Creates the instance dict if it is missing and returns a new reference. Deleting a value
    // that was never assigned fails with the dict's KeyError.
    PyObject* dict = PyObject_GenericGetDict(self, nullptr);
    if (dict == nullptr) return -1;
    int result = value == nullptr ? PyDict_DelItemString(dict, "__signature__")
                                  : PyDict_SetItemString(dict, "__signature__", value);
    Py_DECREF(dict);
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
    {Py_tp_call, (void*)call_impl},
    {Py_tp_descr_get, (void*)descr_get},
    {Py_tp_repr, (void*)repr},
    {Py_tp_traverse, (void*)traverse},
    {Py_tp_clear, (void*)clear},
    {Py_tp_dealloc, (void*)dealloc},
    {Py_tp_members, (void*)members},
    {Py_tp_getset, (void*)getset},
    {0, nullptr},
};

// Instances carry a variable-size basic layout of sizeof(NativeFunction) and take part in garbage
// collection.
PyType_Spec spec = {
    "function", sizeof(NativeFunction), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, slots,
};

// One type object per extension module file, made on first use and kept for
// the life of the process (the interpreter holds a reference through every
// function object, and the modules are never unloaded).
PyTypeObject* function_type() {
    static PyTypeObject* type = nullptr;
    // The first call builds the type; a failure leaves it null, so the next call tries again.
    if (type == nullptr) {
        PyObject* t = PyType_FromSpec(&spec);
        if (t == nullptr) throw py::error_already_set();
        type = reinterpret_cast<PyTypeObject*>(t);
    }
    return type;
}

// For example, {"x", "y", "z"} gives 'x', 'y', and 'z', {"x", "y"} gives 'x' and 'y', and an empty
// list gives an empty string.
std::string join_names(const std::vector<std::string>& names) {
    // 'a'  /  'a' and 'b'  /  'a', 'b', and 'c'  (the interpreter's wording)
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            if (names.size() == 2) {
                out += " and ";
            } else if (i + 1 == names.size()) {
                out += ", and ";
            } else {
                out += ", ";
            }
        }
        out += "'" + names[i] + "'";
    }
    return out;
}

// py::type_error reaches Python as TypeError through the builtin_exception branch of
// set_error_from_current_exception.
[[noreturn]] void type_error(const std::string& message) { throw py::type_error(message); }

}  // namespace

py::object make_function(const FunctionInfo& info, NativeImpl impl) {
    PyTypeObject* tp = function_type();
    // PyObject_GC_New returns an untracked object with its fields uninitialised, so every field is
    // nulled before anything can throw.
    auto* self = PyObject_GC_New(NativeFunction, tp);
    if (self == nullptr) throw py::error_already_set();
    self->impl = nullptr;
    self->dict = nullptr;
    self->name = nullptr;
    self->qualname = nullptr;
    self->module = nullptr;
    self->doc = nullptr;
    self->weakrefs = nullptr;
    self->signature = nullptr;
    // From here on result owns the object: if a later line throws, its destructor runs dealloc,
    // which copes with null fields and a null impl.
    py::object result = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(self));
    self->impl = new NativeImpl(std::move(impl));
    self->name = py::str(info.name).release().ptr();
    // An empty qualname falls back to the plain name.
    self->qualname = py::str(info.qualname.empty() ? info.name : info.qualname).release().ptr();
    self->module = py::str(info.module).release().ptr();
    self->doc = info.doc ? py::str(*info.doc).release().ptr() : py::none().release().ptr();
    // Tracking starts only once every field holds a valid reference or null, so traverse never
    // reads garbage.
    PyObject_GC_Track(self);
    return result;
}

Bound bind_args(const std::string& qualname, const py::tuple& args, const py::dict& kwargs,
                const Signature& sig) {
    const size_t nparams = sig.params.size();
    const size_t nargs = args.size();
    Bound bound;
    bound.values.resize(nparams);

    // Example: params (a, b=2) with varargs, called with (1, 2, 3), binds a=1 and b=2 and gives
    // rest=(3,).
    const size_t npos = std::min(nargs, nparams);
    for (size_t i = 0; i < npos; ++i) bound.values[i] = args[i];
    bound.rest = sig.varargs && nargs > nparams
                     ? py::reinterpret_steal<py::tuple>(
                           PyTuple_GetSlice(args.ptr(), (Py_ssize_t)nparams, (Py_ssize_t)nargs))
                     : py::tuple();

    // Keywords are checked before the positional count, as the interpreter does.
    for (auto item : kwargs) {
        PyObject* key = item.first.ptr();
        if (!PyUnicode_Check(key)) type_error("keywords must be strings");
        bool found = false;
        for (size_t i = 0; i < nparams; ++i) {
            if (PyUnicode_CompareWithASCIIString(key, sig.params[i].name) == 0) {
                // Keyword keys in a dict are distinct, so an already-filled slot can only come
                // from a positional argument.
                if (bound.values[i]) {
                    type_error(qualname + "() got multiple values for argument '" +
                               sig.params[i].name + "'");
                }
                bound.values[i] = py::reinterpret_borrow<py::object>(item.second);
                found = true;
                break;
            }
        }
        if (!found) {
            if (!sig.varkw) {
                // %S keeps keys that UTF-8 cannot encode (lone surrogates) intact.
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'",
                             qualname.c_str(), key);
                throw py::error_already_set();
            }
            // Unmatched keywords keep their original key objects when **kwargs is accepted.
            bound.kwrest[item.first] = item.second;
        }
    }

    // With params (a, b=2) and no varargs, a call with (1, 2, 3) raises "f() takes from 1 to 2
    // positional arguments but 3 were given".
    if (nargs > nparams && !sig.varargs) {
        size_t required = 0;
        for (const auto& p : sig.params) {
            if (!p.default_value) ++required;
        }
        std::string takes;
        // required counts parameters without a default. When there are none, the text is "takes 2
        // positional arguments" instead of a range.
        if (required == nparams) {
            takes = std::to_string(nparams) + " positional argument" + (nparams == 1 ? "" : "s");
        } else {
            takes = "from " + std::to_string(required) + " to " + std::to_string(nparams) +
                    " positional arguments";
        }
        type_error(qualname + "() takes " + takes + " but " + std::to_string(nargs) +
                   (nargs == 1 ? " was" : " were") + " given");
    }

    std::vector<std::string> missing;
    for (size_t i = 0; i < nparams; ++i) {
        if (bound.values[i]) continue;
        // Defaults are filled only after all keywords are matched, so a keyword overrides a
        // default.
        if (sig.params[i].default_value) {
            bound.values[i] = sig.params[i].default_value;
        } else {
            missing.push_back(sig.params[i].name);
        }
    }
    // Example: with b and c unfilled, the error is "f() missing 2 required positional arguments:
    // 'b' and 'c'".
    if (!missing.empty()) {
        type_error(qualname + "() missing " + std::to_string(missing.size()) +
                   " required positional argument" + (missing.size() == 1 ? "" : "s") + ": " +
                   join_names(missing));
    }
    return bound;
}

py::object make_function(const FunctionInfo& info, Signature sig, BoundImpl impl) {
    std::string qualname = info.qualname.empty() ? info.name : info.qualname;
    py::list params;
    for (const auto& p : sig.params) {
        // Encodes each parameter as get_signature expects: (name, ()) when it has no default, else
        // (name, (default,)).
        params.append(py::make_tuple(
            py::str(p.name), p.default_value ? py::make_tuple(p.default_value) : py::tuple()));
    }
    py::tuple spec =
        py::make_tuple(py::tuple(params), py::bool_(sig.varargs), py::bool_(sig.varkw));
    // The closure captures qualname by value for binding errors, and it owns the Signature whose
    // defaults it hands out.
    py::object fn = make_function(info, [qualname, sig = std::move(sig), impl = std::move(impl)](
                                            py::tuple args, py::dict kwargs) {
        return impl(bind_args(qualname, args, kwargs, sig));
    });
    // The spec's reference passes to the object, and clear releases it; before this line the field
    // is null, which traverse skips.
    reinterpret_cast<NativeFunction*>(fn.ptr())->signature = spec.release().ptr();
    return fn;
}

bool truthy(const py::handle& value) {
    // PyObject_IsTrue returns -1 when __bool__ or __len__ raises.
    int result = PyObject_IsTrue(value.ptr());
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

bool contains(const py::handle& container, const py::handle& key) {
    // Implements the `in` operator, through __contains__ or iteration.
    int found = PySequence_Contains(container.ptr(), key.ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

bool contains(const py::handle& container, const char* key) {
    return contains(container, py::str(key));
}

bool compare(const py::handle& a, const py::handle& b, int op) {
    PyObject* result = PyObject_RichCompare(a.ptr(), b.ptr(), op);
    if (result == nullptr) throw py::error_already_set();
    // A rich comparison may return any object; its truth is taken as `if a < b` would take it.
    return truthy(py::reinterpret_steal<py::object>(result));
}

bool is_instance(const py::handle& value, const py::handle& type) {
    int result = PyObject_IsInstance(value.ptr(), type.ptr());
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

py::object load_global(const py::dict& globals, const char* name) {
    // Globals first, then builtins, as a global name lookup in a Python function does.
    if (PyObject* value = PyDict_GetItemString(globals.ptr(), name)) {
        return py::reinterpret_borrow<py::object>(value);
    }
    if (PyObject* value = PyDict_GetItemString(PyEval_GetBuiltins(), name)) {
        return py::reinterpret_borrow<py::object>(value);
    }
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    throw py::error_already_set();
}

py::dict globals_of(const py::module_& m) {
    return py::reinterpret_borrow<py::dict>(PyModule_GetDict(m.ptr()));
}

py::object import_from(const py::dict& globals, const char* name, const char* attr, int level) {
    // A non-empty fromlist makes the import return the named module itself rather than its
    // top-level package.
    py::tuple fromlist = py::make_tuple(py::str(attr));
    PyObject* mod = PyImport_ImportModuleLevel(name, globals.ptr(), nullptr, fromlist.ptr(), level);
    if (mod == nullptr) throw py::error_already_set();
    py::object module = py::reinterpret_steal<py::object>(mod);
    // The same lookup and error as the import statement's IMPORT_FROM.
    PyObject* value = PyObject_GetAttrString(module.ptr(), attr);
    if (value != nullptr) return py::reinterpret_steal<py::object>(value);
    // Only AttributeError becomes ImportError; any other error from the lookup propagates as
    // raised.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    py::object modname = py::getattr(module, "__name__", py::str("<unknown module name>"));
    py::object file = py::getattr(module, "__file__", py::none());
    // Example: "cannot import name 'x' from 'pkg.mod' (/path/mod.py)", or "(unknown location)"
    // when the module has no __file__.
    std::string message = "cannot import name '" + std::string(attr) + "' from '" +
                          std::string(py::str(modname)) + "'";
    message += file.is_none() ? std::string(" (unknown location)")
                              : " (" + std::string(py::str(file)) + ")";
    PyErr_SetImportError(py::str(message).ptr(), modname.ptr(), file.ptr());
    throw py::error_already_set();
}

py::object import_top(const py::dict& globals, const char* dotted) {
    // An empty fromlist returns the top-level package, so "os.path" yields os, as `import os.path`
    // binds os.
    py::tuple empty;
    PyObject* mod = PyImport_ImportModuleLevel(dotted, globals.ptr(), nullptr, empty.ptr(), 0);
    if (mod == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(mod);
}

void log(const py::dict& globals, const char* level, const py::object& message) {
    // logger is looked up at every call, so rebinding the module global takes effect. level names
    // the logger method that is called.
    load_global(globals, "logger").attr(level)(message);
}

void log(const py::dict& globals, const char* level, const std::string& message) {
    log(globals, level, py::str(message));
}

py::object make_class(const py::dict& globals, const std::string& name, const py::tuple& bases,
                      const std::optional<std::string>& doc, const std::vector<ClassAttr>& attrs,
                      const ClassCell& cell) {
    // The namespace mirrors a class body's: __module__ and __qualname__ first, then __doc__, then
    // the attributes in order.
    py::dict ns;
    ns["__module__"] = globals["__name__"];
    ns["__qualname__"] = py::str(name);
    if (doc) ns["__doc__"] = py::str(*doc);
    for (const auto& attr : attrs) ns[py::str(attr.name)] = attr.value;
    // The metaclass is type when there are no bases; otherwise it is the type of the first base
    // only.
    py::object metaclass =
        bases.empty()
            ? py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))
            : py::type::of(bases[0]);
    py::object cls = metaclass(py::str(name), bases, ns);
    // The cell is filled only after the class exists, so super_attr can be used by methods called
    // after creation.
    if (cell) *cell = cls;
    return cls;
}

FunctionInfo method_info(const py::dict& globals, const std::string& class_name,
                         const std::string& name, std::optional<std::string> doc) {
    // The qualified name is "Class.name", and the module name is read from the globals at creation
    // time.
    return FunctionInfo{name, class_name + "." + name, py::str(globals["__name__"]),
                        std::move(doc)};
}

FunctionInfo function_info(const py::dict& globals, const std::string& name,
                           std::optional<std::string> doc) {
    return FunctionInfo{name, name, py::str(globals["__name__"]), std::move(doc)};
}

py::object super_attr(const ClassCell& cell, const py::handle& self, const char* name) {
    py::object super =
        py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PySuper_Type));
    // Same as super(cls, self).name, with cls taken from the cell filled by make_class.
    return super(*cell, self).attr(name);
}

py::object classmethod(const py::object& fn) {
    PyObject* cm = PyClassMethod_New(fn.ptr());
    if (cm == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(cm);
}

// Returns 0 on success, or -1 with an error set. A C++ failure that is not already a Python error
// surfaces as ImportError with its message.
int run_module_body(PyObject* module, void (*body)(py::module_&)) {
    try {
        auto m = py::reinterpret_borrow<py::module_>(module);
        body(m);
        return 0;
    } catch (...) {
        set_error_from_current_exception(PyExc_ImportError);
    }
    return -1;
}

}  // namespace tamsu
