// Shared helpers for the tamsu extension modules.
//
// The modules build their contents the way a Python module body would: functions
// that know their name, qualified name, module and docstring and bind as methods
// when stored in a class; classes made by the metaclass of their base from an
// ordered namespace; imports resolved against the module's own globals; and the
// module logger looked up in those globals each time it is used.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tamsu {

namespace py = pybind11;

// ---------------------------------------------------------------------------
// Native function objects

// The body of a native function: positional arguments and keyword arguments
// (an empty dict when there are none) in, result out. Errors are thrown as
// py::error_already_set or a pybind11 builtin exception and reach Python as is.
using NativeImpl = std::function<py::object(py::tuple args, py::dict kwargs)>;

struct FunctionInfo {
    std::string name;
    std::string qualname;            // defaults to name when empty
    std::string module;              // the defining module's __name__
    std::optional<std::string> doc;  // nullopt: __doc__ is None
};

// Creates a function object: callable, with writable __name__, __qualname__,
// __module__, __doc__ and __dict__, that binds to an instance like a Python
// function when it is a class attribute.
py::object make_function(const FunctionInfo& info, NativeImpl impl);

// ---------------------------------------------------------------------------
// Argument binding with the interpreter's own TypeError texts

struct Param {
    const char* name;
    py::object default_value = py::object();  // null handle: required
};

struct Signature {
    std::vector<Param> params;
    bool varargs = false;  // accepts *args (collected in Bound::rest)
    bool varkw = false;    // accepts **kwargs (collected in Bound::kwrest)
};

struct Bound {
    std::vector<py::object> values;  // one per Signature::params, defaults applied
    py::tuple rest;
    py::dict kwrest;
    const py::object& operator[](size_t i) const { return values[i]; }
};

// Binds a call's arguments like a Python def statement with that signature would.
// `qualname` names the function in error messages ("Cls.method() missing ...").
Bound bind_args(const std::string& qualname, const py::tuple& args, const py::dict& kwargs,
                const Signature& sig);

// Convenience: a function whose body receives the bound arguments.
using BoundImpl = std::function<py::object(const Bound&)>;
py::object make_function(const FunctionInfo& info, Signature sig, BoundImpl impl);

// ---------------------------------------------------------------------------
// Python operations, with the interpreter's semantics and errors

// bool(value)
bool truthy(const py::handle& value);
// key in container
bool contains(const py::handle& container, const py::handle& key);
bool contains(const py::handle& container, const char* key);
// a <op> b followed by a truth test, with no identity shortcut (as the operator)
bool compare(const py::handle& a, const py::handle& b, int op);
inline bool equal(const py::handle& a, const py::handle& b) { return compare(a, b, Py_EQ); }
inline bool not_equal(const py::handle& a, const py::handle& b) { return compare(a, b, Py_NE); }
inline bool less_than(const py::handle& a, const py::handle& b) { return compare(a, b, Py_LT); }
// isinstance(value, type)
bool is_instance(const py::handle& value, const py::handle& type);

// ---------------------------------------------------------------------------
// Module namespace

// The module's globals (its __dict__), the namespace its functions read at run time.
py::dict globals_of(const py::module_& m);

// A global name as the module's code sees it: its global, else the builtin of
// that name, else NameError.
py::object load_global(const py::dict& globals, const char* name);

// `from <name> import <attr>` with the given relative level, resolved against
// `globals` exactly as the import statement does (ImportError on a missing name).
py::object import_from(const py::dict& globals, const char* name, const char* attr, int level = 0);

// `import a.b.c`: imports the dotted module and returns the top-level package,
// which is what the statement binds.
py::object import_top(const py::dict& globals, const char* dotted);

// Calls logger.<level>(message) with the `logger` currently bound in `globals`.
void log(const py::dict& globals, const char* level, const py::object& message);
void log(const py::dict& globals, const char* level, const std::string& message);

// ---------------------------------------------------------------------------
// Classes

// Holds the class a method was defined in, for super() calls; filled once the
// class exists (the role of the __class__ cell of a Python method).
using ClassCell = std::shared_ptr<py::object>;
inline ClassCell new_class_cell() { return std::make_shared<py::object>(); }

struct ClassAttr {
    std::string name;
    py::object value;
};

// Creates a class as a class statement would: the base's metaclass is called
// with the name, the bases and a namespace holding __module__, __qualname__,
// __doc__ (only when given) and then the attributes in order.
py::object make_class(const py::dict& globals, const std::string& name, const py::tuple& bases,
                      const std::optional<std::string>& doc, const std::vector<ClassAttr>& attrs,
                      const ClassCell& cell = nullptr);

// A method: function info filled from the class name and module globals.
FunctionInfo method_info(const py::dict& globals, const std::string& class_name,
                         const std::string& name, std::optional<std::string> doc = std::nullopt);
// A module-level function.
FunctionInfo function_info(const py::dict& globals, const std::string& name,
                           std::optional<std::string> doc = std::nullopt);

// super(cls, self).<name>
py::object super_attr(const ClassCell& cell, const py::handle& self, const char* name);

// Wraps a callable as a classmethod object.
py::object classmethod(const py::object& fn);

// ---------------------------------------------------------------------------
// Module definition

// Runs a module body from the exec slot of multi-phase initialisation: after
// the module is in sys.modules, every time it is loaded, with whatever the body
// raises passed on unchanged (an ImportError stays an ImportError, an exit
// request stays an exit request), as for a Python module body.
int run_module_body(PyObject* module, void (*body)(py::module_&));

}  // namespace tamsu

// Defines extension module `name` whose body is the block that follows, with
// the module object bound to `variable`.
#define TAMSU_MODULE(name, variable)                                                     \
    static void PYBIND11_CONCAT(tamsu_module_body_, name)(::pybind11::module_&);         \
    PYBIND11_MODULE_PYINIT(name)                                                         \
    int PYBIND11_CONCAT(pybind11_exec_, name)(PyObject * pm) {                           \
        return ::tamsu::run_module_body(pm, &PYBIND11_CONCAT(tamsu_module_body_, name)); \
    }                                                                                    \
    void PYBIND11_CONCAT(tamsu_module_body_, name)(::pybind11::module_ & variable)
