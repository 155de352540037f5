// Module namespaces, imports, logging through the module logger, classes, and the module entry.
#include "module.hpp"

#include <string>

#include "operations.hpp"

namespace tamsu {

namespace {

// The interned "__file__" name, read by import_from to give the module's location in its
// ImportError message.
const Id kFile{"__file__"};

// A dict lookup that needs no Python code for the str keys of a namespace, gated all the same:
// a key of a str subclass compares through its own __eq__.
PyObject* lookup(PyObject* dict, const Id& name) {
    // The reference returned is borrowed from the dict. A null result with no pending error means
    // the key is absent. A null result with an error pending means the lookup itself failed.
    return gate([&] { return PyDict_GetItemWithError(dict, name.ptr()); });
}

}  // namespace

py::dict globals_of(const py::module_& m) {
    return py::reinterpret_borrow<py::dict>(PyModule_GetDict(m.ptr()));
}

py::object global(const py::dict& globals, const Id& name) {
    // The globals are searched before the builtins. A null result with a pending error is a failed
    // lookup and is passed on; it is not treated as a missing name.
    PyObject* value = lookup(globals.ptr(), name);
    if (value == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        value = lookup(PyEval_GetBuiltins(), name);
        if (value == nullptr) {
            // Only a plain miss in both dicts becomes NameError. An error raised while looking up
            // the builtins propagates unchanged.
            if (!PyErr_Occurred()) {
                PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.ptr());
            }
            throw py::error_already_set();
        }
    }
    // The value is borrowed from a dict that may later drop it, so the returned object takes its
    // own reference.
    return py::reinterpret_borrow<py::object>(value);
}

py::object import_from(const py::dict& globals, const char* name, const char* attr, int level) {
    // A non-empty fromlist makes PyImport_ImportModuleLevel return the named module itself, not
    // its top package. That is why `attr` can be read from the result directly. For `from . import
    // x` (name "", level 1) the result is the package.
    py::tuple fromlist = py::make_tuple(py::str(attr));
    py::object module = checked(gate([&] {
        return PyImport_ImportModuleLevel(name, globals.ptr(), nullptr, fromlist.ptr(), level);
    }));
    // The same lookup and error as the import statement's IMPORT_FROM.
    PyObject* value = gate([&] { return PyObject_GetAttrString(module.ptr(), attr); });
    if (value != nullptr) return py::reinterpret_steal<py::object>(value);
    // Only an AttributeError is turned into an ImportError. Any other error from the attribute
    // read propagates as it is.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    py::object modname = attr_or_none(module, kModuleName);
    if (modname.is_none()) modname = py::str("<unknown module name>");
    py::object file = attr_or_none(module, kFile);
    // Example: attr "x", module name "pkg.mod" and __file__ "/p/mod.py" give "cannot import name
    // 'x' from 'pkg.mod' (/p/mod.py)".
    std::string message = "cannot import name '" + std::string(attr) + "' from '" +
                          std::string(to_str(modname)) + "'";
    message += file.is_none() ? std::string(" (unknown location)")
                              : " (" + std::string(to_str(file)) + ")";
    // The name and path attributes of the ImportError are set from `modname` (possibly the
    // placeholder text) and `file` (possibly None).
    PyErr_SetImportError(py::str(message).ptr(), modname.ptr(), file.ptr());
    throw py::error_already_set();
}

py::object import_top(const py::dict& globals, const char* dotted) {
    // An empty fromlist makes the import return the top-level package. For example, "a.b.c"
    // imports a, a.b and a.b.c, then returns a.
    py::tuple empty;
    return checked(gate([&] {
        return PyImport_ImportModuleLevel(dotted, globals.ptr(), nullptr, empty.ptr(), 0);
    }));
}

// The cell starts empty. It is filled by make_class, and until then super_attr raises
// RuntimeError.
ClassCell new_class_cell() { return checked(PyCell_New(nullptr)); }

ClassAttr method(const py::dict& globals, const Id& class_name, const Id& name,
                 const Signature& sig, Body body, std::optional<std::string> doc,
                 std::initializer_list<py::handle> closure) {
    // The qualname is "Class.name". The module name is read from the globals at the time of the
    // call, so an unbound name raises NameError here.
    FunctionInfo info{name.text(), std::string(class_name.text()) + "." + name.text(),
                      to_str(global(globals, kModuleName)), std::move(doc)};
    return {name, make_function(info, sig, body, globals, closure)};
}

ClassAttr decorated(py::handle decorator, ClassAttr entry) {
    return {entry.name, call(decorator, {entry.value})};
}

ClassAttr classmethod(ClassAttr entry) {
    return {entry.name, checked(PyClassMethod_New(entry.value.ptr()))};
}

py::object make_class(const py::dict& globals, const Id& name, const py::tuple& bases,
                      const std::optional<std::string>& doc, const std::vector<ClassAttr>& attrs,
                      const ClassCell& cell) {
    // Attributes are stored after the three dunders, in order. An entry with a repeated name, or
    // one named like a dunder, overwrites the earlier value.
    py::dict ns;
    ns["__module__"] = global(globals, kModuleName);
    ns["__qualname__"] = py::handle(name);
    if (doc) ns["__doc__"] = py::str(*doc);
    for (const auto& attr : attrs) ns[attr.name] = attr.value;
    // With no bases the metaclass is `type`. Otherwise it is the type of the first base, so a
    // class deriving from a class made by ABCMeta is created by ABCMeta.
    py::object metaclass =
        bases.empty()
            ? py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))
            : py::type::of(bases[0]);
    py::object cls = call(metaclass, {name, bases, ns});
    // A default ClassCell is a null object and is skipped. The cell is filled only after the
    // metaclass call has returned the class.
    if (cell && PyCell_Set(cell.ptr(), cls.ptr()) < 0) throw py::error_already_set();
    return cls;
}

py::object super_attr(py::handle cell, py::handle self, const Id& name) {
    // The reference is borrowed from the cell. It is null while the class is still being made.
    PyObject* cls = PyCell_GET(cell.ptr());
    if (cls == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "super(): empty __class__ cell");
        throw py::error_already_set();
    }
    py::object super = call(reinterpret_cast<PyObject*>(&PySuper_Type), {cls, self});
    return attr(super, name);
}

int run_module_body(PyObject* module, void (*body)(py::module_&)) {
    try {
        // The reference is borrowed, so the module stays owned by the import machinery.
        auto m = py::reinterpret_borrow<py::module_>(module);
        body(m);
        return 0;
    } catch (...) {
        // Python errors are restored as they were raised. Other C++ exceptions become ImportError
        // with their message, and -1 tells the exec slot that loading failed.
        set_error_from_current_exception(PyExc_ImportError);
    }
    return -1;
}

}  // namespace tamsu
