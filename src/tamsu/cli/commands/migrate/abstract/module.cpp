// The module body of tamsu.cli.commands.migrate.abstract, creating its attributes in order.
#include <initializer_list>
#include <string>

#include "checkers.hpp"
#include "command.hpp"
#include "patterns.hpp"
#include "pyhelpers.hpp"
#include "tokens.hpp"

namespace py = pybind11;

namespace {

constexpr const char* kDefaultCsvUrl = "https://tamsu.example.org/lintor/pid_tokens.csv";
constexpr const char* kCsvUrlVariable = "TAMSU_PID_TOKENS_URL";

py::set text_set(std::initializer_list<const char*> items) {
    py::set out;
    for (const char* text : items) out.add(py::str(text));
    return out;
}

py::object make_command(const py::dict& g) {
    tamsu::ClassCell cell = tamsu::new_class_cell();
    py::object except_log = g["except_log"];
    py::str text(
        "Discover what changes must be made to existing test environments to conform to the new "
        "token discovery.");
    return tamsu::make_class(
        g, abstract::kCommandClass, py::make_tuple(g["Subcommand"]),
        std::string("\n    Command to discover what changes need to be made in a repo to conform "
                    "to the\n    new abstract tokens discovery\n    "),
        {
            {"name", py::str("abstract")},
            {"help", text},
            {"description", text},
            {"__init__", abstract::make_init(g, cell)},
            {"get_parent_tokens", abstract::make_get_parent_tokens(g)},
            {"run", abstract::make_run(g)},
            {"wait_for_thread_slot", abstract::make_wait_for_thread_slot(g)},
            {"check_yaml", except_log(abstract::make_check_yaml(g))},
            {"check_python", except_log(abstract::make_check_python(g))},
            {"check_init", except_log(abstract::make_check_init(g))},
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
    py::object plugins_dir = os_path.attr("dirname")(g["lintor"].attr("plugins").attr("__file__"));
    g["PID_TOKENS_FILE"] = os_path.attr("join")(plugins_dir, "pid_tokens.csv");

    for (const char* table : {"TOKEN_HIERARCHY", "PID_TOKENS", "MODEL_TOKENS", "PLATFORM_TOKENS"}) {
        g[table] = py::dict();
    }
    g["logger"] = g["logging"].attr("getLogger")(g["__name__"]);

    // Where the published table lives is a deployment setting; an empty value means unset.
    py::object url = g["os"].attr("environ").attr("get")(kCsvUrlVariable);
    g["CSV_URL"] = tamsu::truthy(url) ? url : py::str(kDefaultCsvUrl);

    g["TOKEN_ORDER"] = py::list(py::make_tuple("os", "platform", "model", "pid"));
    g["KNOWN_OS"] = text_set({"linux", "corvex", "dalmir", "ostrel", "nimbra", "tesk"});
    g["KNOWN_PLATFORMS"] = text_set({"simcorv", "simdal", "trafgen"});
    g["MAX_THREADS"] = py::int_(100);

    py::object compile = g["re"].attr("compile");
    g["PYTHON_PLATFORM_MATCH"] = compile(abstract::kPlatformPattern);
    g["PYTHON_VELKAR_MATCH"] = compile(abstract::kVelkarPattern);
    g["PYTHON_ABSTRACT_MATCH"] = compile(abstract::kAbstractPattern);

    g["read_tokens"] = abstract::make_read_tokens(g);
    g["compute_tokens"] = abstract::make_compute_tokens(g);
    g["except_log"] = abstract::make_except_log(g);
    g["MigrateAbstractCommand"] = make_command(g);
}
