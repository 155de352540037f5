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

using namespace abstract;
using tamsu::Id;

constexpr const char* kDefaultCsvUrl = "https://tamsu.example.org/lintor/pid_tokens.csv";
constexpr const char* kCsvUrlVariable = "TAMSU_PID_TOKENS_URL";

const Id kModuleName{"__name__"};
const Id kReModule{"re"};
const Id kLoggingModule{"logging"};
const Id kLintor{"lintor"};
const Id kLoader{"Loader"};
const Id kSubcommand{"Subcommand"};
const Id kPlatformMatch{"PYTHON_PLATFORM_MATCH"};
const Id kVelkarMatch{"PYTHON_VELKAR_MATCH"};
const Id kAbstractMatch{"PYTHON_ABSTRACT_MATCH"};
const Id kExceptLog{"except_log"};
const Id kCommand{"MigrateAbstractCommand"};

const Id kPath{"path"};
const Id kJoin{"join"};
const Id kDirname{"dirname"};
const Id kPlugins{"plugins"};
const Id kFile{"__file__"};
const Id kEnviron{"environ"};
const Id kGet{"get"};
const Id kGetLogger{"getLogger"};
const Id kCompile{"compile"};

py::set text_set(std::initializer_list<const char*> items) {
    py::set out;
    for (const char* text : items) out.add(py::str(text));
    return out;
}

py::object make_command(const py::dict& g) {
    using abstract::kCommandClass;
    tamsu::ClassCell cell = tamsu::new_class_cell();
    py::object decorate = tamsu::global(g, kExceptLog);
    py::str text(
        "Discover what changes must be made to existing test environments to conform to the new "
        "token discovery.");
    return tamsu::make_class(
        g, kCommandClass, py::make_tuple(tamsu::global(g, kSubcommand)),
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
            {"check_yaml", tamsu::call(decorate, {abstract::make_check_yaml(g)})},
            {"check_python", tamsu::call(decorate, {abstract::make_check_python(g)})},
            {"check_init", tamsu::call(decorate, {abstract::make_check_init(g)})},
        },
        cell);
}

}  // namespace

TAMSU_MODULE(abstract, m) {
    py::dict g = tamsu::globals_of(m);
    for (const char* name : {"os", "re", "yaml", "time", "queue", "logging", "threading", "csv"}) {
        g[name] = tamsu::import_top(g, name);
    }
    tamsu::set_item(g, kLoader, tamsu::import_from(g, "tamsu.utils.yaml", "Loader"));
    tamsu::set_item(g, kSubcommand, tamsu::import_from(g, "base", "Subcommand", 3));
    tamsu::set_item(g, kLintor, tamsu::import_top(g, "lintor.plugins"));

    py::object join = tamsu::attr(tamsu::attr(tamsu::global(g, kOsModule), kPath), kJoin);
    py::object dirname = tamsu::attr(tamsu::attr(tamsu::global(g, kOsModule), kPath), kDirname);
    py::object plugins_file = tamsu::attr(tamsu::attr(tamsu::global(g, kLintor), kPlugins), kFile);
    tamsu::set_item(
        g, kPidTokensFile,
        tamsu::call(join, {tamsu::call(dirname, {plugins_file}), py::str("pid_tokens.csv")}));

    for (const Id* table : {&kTokenHierarchy, &kPidTokens, &kModelTokens, &kPlatformTokens}) {
        tamsu::set_item(g, *table, py::dict());
    }
    tamsu::set_item(g, kLogger,
                    tamsu::call(tamsu::attr(tamsu::global(g, kLoggingModule), kGetLogger),
                                {tamsu::global(g, kModuleName)}));

    // Where the published table lives is a deployment setting; an empty value means unset.
    py::object environ = tamsu::attr(tamsu::global(g, kOsModule), kEnviron);
    py::object url = tamsu::call_method(environ, kGet, {py::str(kCsvUrlVariable)});
    tamsu::set_item(g, kCsvUrl, tamsu::truthy(url) ? url : py::str(kDefaultCsvUrl));

    py::list token_order;
    for (const char* token : {"os", "platform", "model", "pid"}) token_order.append(token);
    tamsu::set_item(g, kTokenOrder, token_order);
    tamsu::set_item(g, kKnownOs,
                    text_set({"linux", "corvex", "dalmir", "ostrel", "nimbra", "tesk"}));
    tamsu::set_item(g, kKnownPlatforms, text_set({"simcorv", "simdal", "trafgen"}));
    tamsu::set_item(g, kMaxThreads, py::int_(100));

    py::object compile = tamsu::attr(tamsu::global(g, kReModule), kCompile);
    tamsu::set_item(g, kPlatformMatch, tamsu::call(compile, {py::str(abstract::kPlatformPattern)}));
    tamsu::set_item(g, kVelkarMatch, tamsu::call(compile, {py::str(abstract::kVelkarPattern)}));
    tamsu::set_item(g, kAbstractMatch, tamsu::call(compile, {py::str(abstract::kAbstractPattern)}));

    tamsu::set_item(g, kReadTokens, abstract::make_read_tokens(g));
    tamsu::set_item(g, kComputeTokens, abstract::make_compute_tokens(g));
    tamsu::set_item(g, kExceptLog, abstract::make_except_log(g));
    tamsu::set_item(g, kCommand, make_command(g));
}
