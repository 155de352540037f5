// Module namespaces, imports, logging through the module logger, classes, and the module
// definition.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "function.hpp"
#include "ids.hpp"
#include "operations.hpp"

namespace tamsu {

namespace py = pybind11;

// ---------------------------------------------------------------------------
// Module namespace

// The module's globals (its __dict__), the namespace its functions read at run time.
py::dict globals_of(const py::module_& m);

// A global name as the module's code sees it: its global, else the builtin of that name,
// else NameError.
py::object global(const py::dict& globals, const Id& name);

// `from <name> import <attr>` with the given relative level, resolved against `globals`
// exactly as the import statement does (ImportError on a missing name).
py::object import_from(const py::dict& globals, const char* name, const char* attr, int level = 0);

// `import a.b.c`: imports the dotted module and returns the top-level package, which is what
// the statement binds.
py::object import_top(const py::dict& globals, const char* dotted);

// logger.<level>(message) with the `logger` currently bound in `globals`, in the order Python
// evaluates the call: the logger and its method are looked up first, then the message is made.
// `message` is a text, an object the caller holds, or a function that makes the message: a
// message whose making runs Python code (formatting, str()) is given as such a maker, so that
// it is made after the lookup.
template <class Message>
void log(const py::dict& globals, const Id& level, Message&& message) {
    py::object method = attr(global(globals, kLogger), level);
    if constexpr (std::is_convertible_v<Message&, py::handle>) {
        call(method, {message});
    } else if constexpr (std::is_invocable_v<Message&>) {
        call(method, {message()});
    } else {
        call(method, {py::str(message)});
    }
}

// ---------------------------------------------------------------------------
// Classes

// Holds the class a method was defined in, for super() calls: a cell object, as the
// __class__ cell of a Python method, filled once the class exists. Methods that call super()
// capture it in their closure.
using ClassCell = py::object;
ClassCell new_class_cell();

// An entry of a class body: the attribute's name and its value. The code that reads the
// attribute reads it through the same Id.
struct ClassAttr {
    const Id& name;
    py::object value;
};

// A def statement in the body of the class `class_name`: the function `name` (its __name__,
// with __qualname__ "class_name.name") as the entry that binds it under that same name.
ClassAttr method(const py::dict& globals, const Id& class_name, const Id& name,
                 const Signature& sig, Body body, std::optional<std::string> doc = std::nullopt,
                 std::initializer_list<py::handle> closure = {});

// The entry with its value passed through `decorator`, as a decorator line above the def.
ClassAttr decorated(py::handle decorator, ClassAttr entry);

// @classmethod above the def.
ClassAttr classmethod(ClassAttr entry);

// Creates a class as a class statement would: the base's metaclass is called with the name,
// the bases and a namespace holding __module__, __qualname__, __doc__ (only when given) and
// then the attributes in order.
py::object make_class(const py::dict& globals, const Id& name, const py::tuple& bases,
                      const std::optional<std::string>& doc, const std::vector<ClassAttr>& attrs,
                      const ClassCell& cell = ClassCell());

// super(cls, self).<name>, `cell` holding cls
py::object super_attr(py::handle cell, py::handle self, const Id& name);

// ---------------------------------------------------------------------------
// Module definition

// Runs a module body from the exec slot of multi-phase initialisation: after the module is in
// sys.modules, every time it is loaded, with whatever the body raises passed on unchanged (an
// ImportError stays an ImportError, an exit request stays an exit request), as for a Python
// module body. The body binds its globals under the interned names its functions read them by
// (`g[kLogger] = ...`), as Python code binds them.
int run_module_body(PyObject* module, void (*body)(py::module_&));

}  // namespace tamsu

// The modules keep Python objects in process-wide statics (the function type, interned names),
// so they load in the main interpreter only.
#if PY_VERSION_HEX >= 0x030C0000
#define TAMSU_MODULE_INTERPRETERS_SLOT \
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#else
#define TAMSU_MODULE_INTERPRETERS_SLOT
#endif

// Defines extension module `name` (multi-phase initialisation on the public C API) whose body
// is the block that follows, with the module object bound to `variable`.
#define TAMSU_MODULE(name, variable)                                                      \
    static void tamsu_module_body_##name(::pybind11::module_&);                           \
    static int tamsu_module_exec_##name(PyObject* module) {                               \
        return ::tamsu::run_module_body(module, &tamsu_module_body_##name);               \
    }                                                                                     \
    static PyModuleDef_Slot tamsu_module_slots_##name[] = {                               \
        {Py_mod_exec, reinterpret_cast<void*>(&tamsu_module_exec_##name)},                \
        TAMSU_MODULE_INTERPRETERS_SLOT{0, nullptr}};                                      \
    static PyModuleDef tamsu_module_def_##name = {                                        \
        PyModuleDef_HEAD_INIT,     #name,   nullptr, 0,      nullptr,                     \
        tamsu_module_slots_##name, nullptr, nullptr, nullptr};                            \
    PyMODINIT_FUNC PyInit_##name() { return PyModuleDef_Init(&tamsu_module_def_##name); } \
    void tamsu_module_body_##name(::pybind11::module_& variable)
