// tamsu.cli.commands.migrate.abstract: the `abstract` migration command, which
// walks a tree of test-environment files and advises on the new token scheme.
#include <string>
#include <utility>

#include "checkers.hpp"
#include "command.hpp"
#include "pyhelpers.hpp"
#include "support.hpp"
#include "tokens.hpp"

namespace py = pybind11;

namespace {

constexpr const char* kDefaultCsvUrl = "https://tamsu.example.org/lintor/pid_tokens.csv";
constexpr const char* kCsvUrlVariable = "TAMSU_PID_TOKENS_URL";

constexpr const char* kPlatformPattern =
    R"re(platform\s*==?\s*(?P<platform_name>\".+?\"|\'.+?\'|[a-zA-Z_.()\[\]\'\"]+))re";
constexpr const char* kVelkarPattern = R"re(os\s*==?\s*[\'\"][Vv]elkar[\'\"])re";
constexpr const char* kAbstractPattern =
    R"re((?P<declare_func>declare_(token|package))\(\s*__name__\s*\))re";

py::set text_set(std::initializer_list<const char*> items) {
    py::set out;
    for (const char* text : items) out.add(py::str(text));
    return out;
}

// Logs a checker's failure the way `except Exception: logger.exception(...)`
// does: the error is the handled exception while the logger runs, so the
// record carries its traceback.
py::object log_checker_failure(const py::dict& g, py::error_already_set& error,
                               const py::tuple& args) {
    error.restore();
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != nullptr) PyException_SetTraceback(value, traceback);
    py::object handled = py::reinterpret_steal<py::object>(value);
    Py_XDECREF(type);
    Py_XDECREF(traceback);

    PyObject* previous = PyErr_GetHandledException();
    PyErr_SetHandledException(handled.ptr());
    try {
        py::str message = abstract::concat(
            {abstract::fmt(abstract::item(args, 1)), py::str(": Exception processing file")});
        g["logger"].attr("exception")(message);
    } catch (...) {
        PyErr_SetHandledException(previous);
        Py_XDECREF(previous);
        throw;
    }
    PyErr_SetHandledException(previous);
    Py_XDECREF(previous);
    return py::none();
}

py::object except_log(const py::dict& g, const py::object& f) {
    tamsu::FunctionInfo info{"inner", "except_log.<locals>.inner", py::str(g["__name__"]),
                             std::nullopt};
    tamsu::Signature positional_only{{}, true, false};
    return tamsu::make_function(info, positional_only, [g, f](const tamsu::Bound& b) {
        try {
            return f(*b.rest);
        } catch (py::error_already_set& error) {
            if (!error.matches(PyExc_Exception)) throw;
            return log_checker_failure(g, error, b.rest);
        }
    });
}

py::object make_command(const py::dict& g) {
    using namespace abstract;
    auto cell = tamsu::new_class_cell();
    py::object decorate = g["except_log"];
    py::str text(
        "Discover what changes must be made to existing test environments to conform to the new "
        "token discovery.");
    return tamsu::make_class(
        g, kCommandClass, py::make_tuple(g["Subcommand"]),
        std::string("\n    Command to discover what changes need to be made in a repo to conform "
                    "to the\n    new abstract tokens discovery\n    "),
        {
            {"name", py::str("abstract")},
            {"help", text},
            {"description", text},
            {"__init__", make_init(g, cell)},
            {"get_parent_tokens", make_get_parent_tokens(g)},
            {"run", make_run(g)},
            {"wait_for_thread_slot", make_wait_for_thread_slot(g)},
            {"check_yaml", decorate(make_check_yaml(g))},
            {"check_python", decorate(make_check_python(g))},
            {"check_init", decorate(make_check_init(g))},
        },
        cell);
}

}  // namespace

TAMSU_MODULE(abstract, m) {
    py::dict g = tamsu::globals_of(m);
    for (const char* name : {"os", "re", "yaml", "time", "queue", "logging", "threading", "csv"}) {
        g[name] = tamsu::import_top(g, name);
    }
    g["Loader"] = tamsu::import_from(g, "tamsu.utils.yaml", "Loader");
    g["Subcommand"] = tamsu::import_from(g, "base", "Subcommand", 3);
    g["lintor"] = tamsu::import_top(g, "lintor.plugins");
    py::object os_path = g["os"].attr("path");
    g["PID_TOKENS_FILE"] = os_path.attr("join")(
        os_path.attr("dirname")(g["lintor"].attr("plugins").attr("__file__")), "pid_tokens.csv");
    for (const char* table : {"TOKEN_HIERARCHY", "PID_TOKENS", "MODEL_TOKENS", "PLATFORM_TOKENS"}) {
        g[table] = py::dict();
    }
    g["logger"] = g["logging"].attr("getLogger")(g["__name__"]);
    // Where the published table lives is a deployment setting; an empty value means unset.
    py::object url = g["os"].attr("environ").attr("get")(kCsvUrlVariable);
    g["CSV_URL"] = abstract::truthy(url) ? url : py::str(kDefaultCsvUrl);
    py::list token_order;
    for (const char* token : {"os", "platform", "model", "pid"}) token_order.append(token);
    g["TOKEN_ORDER"] = token_order;
    g["KNOWN_OS"] = text_set({"linux", "corvex", "dalmir", "ostrel", "nimbra", "tesk"});
    g["KNOWN_PLATFORMS"] = text_set({"simcorv", "simdal", "trafgen"});
    g["MAX_THREADS"] = py::int_(100);
    py::object compile = g["re"].attr("compile");
    g["PYTHON_PLATFORM_MATCH"] = compile(kPlatformPattern);
    g["PYTHON_VELKAR_MATCH"] = compile(kVelkarPattern);
    g["PYTHON_ABSTRACT_MATCH"] = compile(kAbstractPattern);
    g["read_tokens"] = abstract::make_read_tokens(g);
    g["compute_tokens"] = abstract::make_compute_tokens(g);
    g["except_log"] =
        tamsu::make_function(tamsu::function_info(g, "except_log"), tamsu::Signature{{{"f"}}},
                             [g](const tamsu::Bound& b) { return except_log(g, b[0]); });
    g["MigrateAbstractCommand"] = make_command(g);
}
