// Shared helpers of the tamsu extension modules: the native function type, the module entry,
// and the Python operations (lookup, calls, truth, formatting) that the modules' code uses.
//
// The modules build their contents the way a Python module body would: functions that know
// their name, qualified name, module and docstring, keep their module's globals as Python
// functions keep __globals__, and bind as methods when stored in a class; classes made by the
// metaclass of their base from an ordered namespace; imports resolved against the module's own
// globals; and every global looked up when it is used.
#pragma once

#include <cxxabi.h>
#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace tamsu {

namespace py = pybind11;

// ---------------------------------------------------------------------------
// Interned names

// A name made into an interned str once per process, on first use (always under the GIL).
// Declared at namespace scope next to the code that uses it: `const tamsu::Id kLower{"lower"};`
class Id {
   public:
    explicit constexpr Id(const char* text) : text_(text) {}
    PyObject* ptr() const {
        if (obj_ == nullptr) intern();
        return obj_;
    }
    operator py::handle() const { return ptr(); }
    const char* text() const { return text_; }

   private:
    void intern() const;
    const char* text_;
    mutable PyObject* obj_ = nullptr;
};

// ---------------------------------------------------------------------------
// Native function objects

// A parameter of a native function: its name and, for trailing parameters, a default.
struct Param {
    const char* name;
    py::object default_value = py::object();  // null handle: required
};

struct Signature {
    std::vector<Param> params;
    bool varargs = false;  // accepts *args (collected in Bound::rest)
    bool varkw = false;    // accepts **kwargs (collected in Bound::kwrest)
};

inline constexpr std::size_t kMaxParams = 8;

// One call of a native function: the arguments bound like a def statement with the function's
// signature would bind them (defaults applied), the module globals the function keeps, and the
// objects it captured when it was made.
class Bound {
   public:
    const py::object& operator[](std::size_t i) const { return values_[i]; }
    // The defining module's namespace, as a Python function's __globals__.
    const py::dict& globals() const { return globals_; }
    // The i-th object captured when the function was made.
    py::handle closure(std::size_t i) const;
    py::tuple rest;  // extra positional arguments (only with Signature::varargs)
    // extra keyword arguments (only with Signature::varkw; else null)
    py::dict kwrest = py::reinterpret_steal<py::dict>(py::handle());

   private:
    friend struct BoundAccess;
    std::array<py::object, kMaxParams> values_;
    py::dict globals_ = py::reinterpret_steal<py::dict>(py::handle());
    PyObject* closure_ = nullptr;
};

// The body of a native function. Errors are thrown as py::error_already_set or a pybind11
// builtin exception and reach Python as they are.
using Body = py::object (*)(const Bound&);

struct FunctionInfo {
    std::string name;
    std::string qualname;            // defaults to name when empty
    std::string module;              // the defining module's __name__
    std::optional<std::string> doc;  // nullopt: __doc__ is None
};

// Creates a function object: called through vectorcall, with writable __name__,
// __qualname__, __module__, __doc__ and __dict__, a __signature__ for inspect, binding to an
// instance like a Python function when it is a class attribute, and copied as itself and
// pickled by module and qualified name like one. It keeps `globals` and the `closure` objects
// where the garbage collector sees them.
py::object make_function(const FunctionInfo& info, const Signature& sig, Body body,
                         const py::dict& globals, std::initializer_list<py::handle> closure = {});

// ---------------------------------------------------------------------------
// Calls: vectorcall, no argument tuple for positional calls

// fn(*args)
py::object call(py::handle fn, std::initializer_list<py::handle> args = {});
// fn(*args, **dict(zip(names, kwvalues)))
py::object call_kw(py::handle fn, std::initializer_list<py::handle> args,
                   std::initializer_list<std::pair<const Id*, py::handle>> kwargs);
// obj.name(*args)
py::object call_method(py::handle obj, const Id& name, std::initializer_list<py::handle> args = {});
// fn(*args, **kwargs) with a tuple and a dict (either may be null)
py::object call_with(py::handle fn, py::handle args, py::handle kwargs);

// obj.name
py::object attr(py::handle obj, const Id& name);
// obj.name = value
void set_attr(py::handle obj, const Id& name, py::handle value);
// getattr(obj, name, None): only a missing attribute gives None.
py::object attr_or_none(py::handle obj, const Id& name);

// ---------------------------------------------------------------------------
// Python operations, with the interpreter's semantics and errors

// bool(value)
bool truthy(py::handle value);
// key in container
bool contains(py::handle container, py::handle key);
// a <op> b followed by a truth test, with no identity shortcut (as the operator)
bool compare(py::handle a, py::handle b, int op);
inline bool equal(py::handle a, py::handle b) { return compare(a, b, Py_EQ); }
inline bool not_equal(py::handle a, py::handle b) { return compare(a, b, Py_NE); }
inline bool less_than(py::handle a, py::handle b) { return compare(a, b, Py_LT); }
// isinstance(value, type)
bool is_instance(py::handle value, py::handle type);
// A new reference from the C API as an object, or its pending error thrown.
py::object checked(PyObject* result);
// obj[key]
py::object get_item(py::handle obj, py::handle key);
// obj[key] = value
void set_item(py::handle obj, py::handle key, py::handle value);
// list.append(item), for an exact list
void append(py::handle list, py::handle item);
// obj[index], through the object's own item lookup
py::object get_item(py::handle obj, Py_ssize_t index);
// a + b
py::object add(py::handle a, py::handle b);

// f"{value}"
py::str fmt(py::handle value);
// The texts joined, as an f-string or "".join would give them (any code point kept).
py::str concat(std::initializer_list<py::handle> pieces);
// separator.join(items)
py::str join(py::handle separator, py::handle items);
// template % args
py::object percent(py::handle template_text, py::handle args);

// `a, b, ... = value`: exactly `count` items, with the interpreter's errors.
std::vector<py::object> unpack(py::handle value, std::size_t count);

// Method names that several modules call, the separator they join and split lists with, and
// the empty text.
inline const Id kGet{"get"};
inline const Id kJoin{"join"};
inline const Id kCommaBlank{", "};
inline const Id kEmpty{""};

// {} and [], new each time.
inline py::object new_dict() { return checked(PyDict_New()); }
inline py::object new_list() { return checked(PyList_New(0)); }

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
    // The same for the C++ exception being handled, as the Python error it stands for. Call
    // only inside a catch block.
    bool exit_current_exception();

   private:
    py::object manager_;
    py::object exit_;  // bound, or the plain function that takes manager_ first
    bool exit_unbound_ = false;
    py::object value_;
};

// `with manager as value: body(value)`, with the statement's semantics: whatever the body
// raises goes to __exit__, and an exception __exit__ swallows ends the block quietly. Returns
// false when the body raised and __exit__ swallowed it. The interpreter ending the thread
// (a forced unwind) passes through without a call into Python.
template <class Body>
bool with_block(py::object manager, Body&& body) {
    ContextManager block(std::move(manager));
    try {
        body(block.value());
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (py::error_already_set& error) {
        if (block.exit(error)) return false;
        throw;
    } catch (...) {
        if (block.exit_current_exception()) return false;
        throw;
    }
    block.exit();
    return true;
}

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

// logger.<level>(message) with the `logger` currently bound in `globals`.
void log(const py::dict& globals, const Id& level, py::handle message);
void log(const py::dict& globals, const Id& level, const std::string& message);

// The logging levels, interned.
extern const Id kDebug, kInfo, kWarning, kError, kCritical;

// ---------------------------------------------------------------------------
// Classes

// Holds the class a method was defined in, for super() calls: a cell object, as the
// __class__ cell of a Python method, filled once the class exists. Methods that call super()
// capture it in their closure.
using ClassCell = py::object;
ClassCell new_class_cell();

struct ClassAttr {
    std::string name;
    py::object value;
};

// Creates a class as a class statement would: the base's metaclass is called with the name,
// the bases and a namespace holding __module__, __qualname__, __doc__ (only when given) and
// then the attributes in order.
py::object make_class(const py::dict& globals, const std::string& name, const py::tuple& bases,
                      const std::optional<std::string>& doc, const std::vector<ClassAttr>& attrs,
                      const ClassCell& cell = ClassCell());

// A method: function info filled from the class name and module globals.
FunctionInfo method_info(const py::dict& globals, const std::string& class_name,
                         const std::string& name, std::optional<std::string> doc = std::nullopt);
// A module-level function.
FunctionInfo function_info(const py::dict& globals, const std::string& name,
                           std::optional<std::string> doc = std::nullopt);

// super(cls, self).<name>, `cell` holding cls
py::object super_attr(py::handle cell, py::handle self, const Id& name);

// Wraps a callable as a classmethod object.
py::object classmethod(const py::object& fn);

// ---------------------------------------------------------------------------
// The GIL

// At exit the interpreter ends its other threads from the call that takes the GIL back, by a
// forced unwind (pthread_exit) through the native frames above it. Those frames hold Python
// references that they could then only drop without the GIL, while the interpreter is being
// torn down; so where the GIL is taken back (the end of a ReleaseGil scope, every call into
// Python through the helpers above), such a thread waits here for the process to end
// instead, which is all the unwind would have led to.
[[noreturn]] void wait_for_process_end();

// Releases the GIL for the scope; no Python object may be touched inside it.
class ReleaseGil {
   public:
    ReleaseGil() : state_(PyEval_SaveThread()) {}
    // Takes the GIL back; when the interpreter is ending the thread at exit instead, the thread
    // waits for the process to end.
    ~ReleaseGil();
    ReleaseGil(const ReleaseGil&) = delete;
    ReleaseGil& operator=(const ReleaseGil&) = delete;

   private:
    PyThreadState* state_;
};

// ---------------------------------------------------------------------------
// Module definition

// Makes the C++ exception being handled the pending Python error: Python errors as they were
// raised, anything else as `other` with its message. Call only inside a catch block.
void set_error_from_current_exception(PyObject* other);

// Runs a module body from the exec slot of multi-phase initialisation: after the module is in
// sys.modules, every time it is loaded, with whatever the body raises passed on unchanged (an
// ImportError stays an ImportError, an exit request stays an exit request), as for a Python
// module body.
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
