// The native function type: function objects that bind their arguments as a def statement
// would and keep their module's globals as a Python function keeps __globals__.
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "ids.hpp"

namespace tamsu {

namespace py = pybind11;

// A parameter of a native function: its name and, for trailing parameters, a default.
struct Param {
    const char* name;
    py::object default_value = py::object();  // null handle: required
};

// What a native function takes beyond its named parameters.
enum class Rest {
    kNone,
    kArgs,           // *args, collected in Bound::rest
    kArgsAndKwargs,  // *args and **kwargs, collected in Bound::rest and Bound::kwrest
};

// A function's parameters, as its def line would list them. Each body declares its own next to
// it, in an arguments struct that names the bound values, and reads them through a variable
// `a` of that struct (`const RunArgs a(b);`, then `a.self`):
//
//   struct RunArgs {
//       static Signature signature() { return {{{"self"}, {"args"}}}; }
//       explicit RunArgs(const Bound& b) : self(b[0]), args(b[1]) {}
//       const py::object& self;
//       const py::object& args;
//   };
struct Signature {
    std::vector<Param> params;
    Rest rest = Rest::kNone;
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
    py::tuple rest;  // extra positional arguments (only with Rest::kArgs and kArgsAndKwargs)
    // extra keyword arguments (only with Rest::kArgsAndKwargs; else null)
    py::dict kwrest = py::reinterpret_steal<py::dict>(py::handle());

   private:
    friend struct BoundAccess;
    std::array<py::object, kMaxParams> values_;
    py::dict globals_ = py::reinterpret_steal<py::dict>(py::handle());
    PyObject* closure_ = nullptr;
};

// The arguments of a method that takes `(self, *args, **kwargs)`, as a constructor that passes
// what it does not use on to its base class does.
struct SelfAndRestArgs {
    static Signature signature() { return {{{"self"}}, Rest::kArgsAndKwargs}; }
    explicit SelfAndRestArgs(const Bound& b) : self(b[0]), args(b.rest), kwargs(b.kwrest) {}
    const py::object& self;
    const py::tuple& args;
    const py::dict& kwargs;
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

// A module-level function named `name`, in the module whose globals are `globals`.
FunctionInfo function_info(const py::dict& globals, const Id& name,
                           std::optional<std::string> doc = std::nullopt);

}  // namespace tamsu
