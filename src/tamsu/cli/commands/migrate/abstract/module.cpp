// The module body of tamsu.cli.commands.migrate.abstract, creating its attributes in order.
#include <initializer_list>
#include <string>

#include "checkers.hpp"
#include "command.hpp"
#include "names.hpp"
#include "patterns.hpp"
#include "pyhelpers.hpp"
#include "tokens.hpp"

namespace py = pybind11;

namespace {

// Module globals that no function reads; the others are in names.hpp, or shared in ids.hpp.
const tamsu::Id kLintor{"lintor"};

constexpr const char* kDefaultCsvUrl = "https://tamsu.example.org/lintor/pid_tokens.csv";
constexpr const char* kCsvUrlVariable = "TAMSU_PID_TOKENS_URL";

// Each C string becomes one str element, and a repeated string collapses into a single element.
py::set text_set(std::initializer_list<const char*> items) {
    py::set out;
    for (const char* text : items) out.add(py::str(text));
    return out;
}

// The same class cell goes to both make_init and make_class, and only the three checkers are
// wrapped in except_log, not the other methods.
py::object make_command(const py::dict& g) {
    tamsu::ClassCell cell = tamsu::new_class_cell();
    py::object except_log = g[abstract::kExceptLog];
    py::str text(
        "Discover what changes must be made to existing test environments to conform to the new "
        "token discovery.");
    return tamsu::make_class(
        g, abstract::kCommandClass, py::make_tuple(g[tamsu::kSubcommand]),
        std::string("\n    Command to discover what changes need to be made in a repo to conform "
                    "to the\n    new abstract tokens discovery\n    "),
        {
            {tamsu::kName, py::str("abstract")},
            {tamsu::kHelp, text},
            {tamsu::kDescription, text},
            abstract::make_init(g, cell),
            abstract::make_get_parent_tokens(g),
            abstract::make_run(g),
            abstract::make_wait_for_thread_slot(g),
            tamsu::decorated(except_log, abstract::make_check_yaml(g)),
            tamsu::decorated(except_log, abstract::make_check_python(g)),
            tamsu::decorated(except_log, abstract::make_check_init(g)),
        },
        cell);
}

}  // namespace

// Each step reads what an earlier one bound: os, re and logging are imported before the path,
// logger, URL and patterns use them, and the functions come last.
TAMSU_MODULE(abstract, m) {
    using namespace abstract;
    py::dict g = tamsu::globals_of(m);
    for (const tamsu::Id* name :
         {&tamsu::kOs, &tamsu::kRe, &kYamlModule, &tamsu::kTime, &kQueueModule, &tamsu::kLogging,
          &kThreadingModule, &kCsvModule}) {
        g[*name] = tamsu::import_top(g, name->text());
    }
    g[kLoaderClass] = tamsu::import_from(g, "tamsu.utils.yaml", "Loader");
    g[tamsu::kSubcommand] = tamsu::import_from(g, "base", "Subcommand", 3);
    g[kLintor] = tamsu::import_top(g, "lintor.plugins");

    py::object os_path = g[tamsu::kOs].attr("path");
    // The table file sits beside the plugins package's own file: if its __file__ is
    // "/x/plugins/__init__.py", the path is "/x/plugins/pid_tokens.csv".
    py::object plugins_dir = os_path.attr("dirname")(g[kLintor].attr("plugins").attr("__file__"));
    g[kPidTokensFile] = os_path.attr("join")(plugins_dir, "pid_tokens.csv");

    // Each table starts as its own separate empty dict.
    for (const tamsu::Id* table :
         {&kTokenHierarchy, &kPidTokens, &kModelTokens, &kPlatformTokens}) {
        g[*table] = py::dict();
    }
    g[tamsu::kLogger] = g[tamsu::kLogging].attr("getLogger")(g[tamsu::kModuleName]);

    // Where the published table lives is a deployment setting; an empty value means unset.
    py::object url = g[tamsu::kOs].attr("environ").attr("get")(kCsvUrlVariable);
    // An unset variable gives None and an empty one gives "", both falsy, so either falls back to
    // the default.
    g[kCsvUrl] = tamsu::truthy(url) ? url : py::str(kDefaultCsvUrl);

    g[kTokenOrder] = py::list(py::make_tuple("os", "platform", "model", "pid"));
    g[kKnownOs] = text_set({"linux", "corvex", "dalmir", "ostrel", "nimbra", "tesk"});
    g[kKnownPlatforms] = text_set({"simcorv", "simdal", "trafgen"});
    g[kMaxThreads] = py::int_(100);

    // Compiled from the patterns.hpp texts with no flags, which is what ShippedPattern::in_place
    // checks before a checker matches natively; rebinding any of these globals sends that checker
    // through the interpreter.
    py::object compile = g[tamsu::kRe].attr("compile");
    g[kPythonPlatformMatch] = compile(kPlatformPattern);
    g[kPythonVelkarMatch] = compile(kVelkarPattern);
    g[kPythonAbstractMatch] = compile(kAbstractPattern);

    g[kReadTokens] = make_read_tokens(g);
    g[kComputeTokens] = make_compute_tokens(g);
    // except_log must be bound before make_command runs, because make_command reads it from the
    // globals to wrap the checkers.
    g[kExceptLog] = make_except_log(g);
    g[kCommandClass] = make_command(g);
}
