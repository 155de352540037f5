// tamsu.configuration: builds the framework-wide configuration and puts it in
// place of this module in sys.modules.
//
// The installer reads everything it uses from the module's globals when it
// runs, so a test or a user that rebinds `logger`, `Configuration` or one of
// the path constants is heard, as with a Python module.
#include "pyhelpers.hpp"

namespace {

namespace py = pybind11;
using tamsu::attr;
using tamsu::call;
using tamsu::global;
using tamsu::Id;
using tamsu::kEmpty;
using tamsu::truthy;

const Id kOs{"os"}, kSys{"sys"}, kArgparse{"argparse"}, kStr{"str"}, kLogger{"logger"},
    kConfiguration{"Configuration"}, kName{"__name__"};
const Id kGlobalEntrypoint{"GLOBAL_ENTRYPOINT"}, kServerConfig{"SERVER_CONFIG"},
    kGlobalConfig{"GLOBAL_CONFIG"}, kUserConfig{"USER_CONFIG"}, kEnvConfig{"ENV_CONFIG"};
const Id kArgv{"argv"}, kModules{"modules"}, kPath{"path"}, kIsfile{"isfile"}, kDist{"dist"},
    kFormat{"format"};
const Id kArgumentParser{"ArgumentParser"}, kAddArgument{"add_argument"},
    kParseKnownArgs{"parse_known_args"}, kLoadEntrypoint{"load_entrypoint"}, kLoadCfgs{"load_cfgs"};
const Id kAddHelp{"add_help"}, kAction{"action"}, kType{"type"}, kDefault{"default"}, kDest{"dest"};
const Id kLongOption{"--tamsu-configuration"}, kAliasOption{"-tamsu_configuration"},
    kStore{"store"}, kDestName{"tamsu_configuration"};
const Id kNotAccessible{"tamsu configuration file {} is not accessible, and will not be loaded."};
const Id kReportHeader{"Loaded Tamsu configuration from:"}, kEpLine{"  - ep "}, kBlank{" "},
    kFileLine{"  - file %s"};

// str(value)
py::object text_of(py::handle value) {
    PyObject* text = PyObject_Str(value.ptr());
    if (text == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(text);
}

// sys.argv[1:]
py::object argv_tail(const py::dict& g) {
    py::object argv = attr(global(g, kSys), kArgv);
    PyObject* one = PyLong_FromLong(1);
    if (one == nullptr) throw py::error_already_set();
    py::object start = py::reinterpret_steal<py::object>(one);
    PyObject* slice = PySlice_New(start.ptr(), nullptr, nullptr);
    if (slice == nullptr) throw py::error_already_set();
    return tamsu::get_item(argv, py::reinterpret_steal<py::object>(slice));
}

// logger.debug(...), with the method looked up before its message is built, as a call
// statement evaluates them.
void debug_report(const py::dict& g, const py::object& loaded_eps, const py::object& loaded_files) {
    call(attr(global(g, kLogger), tamsu::kDebug), {kReportHeader});
    for (py::handle ep : py::iter(loaded_eps)) {
        // The message is complete before the call, whatever the logger's level.
        py::object debug = attr(global(g, kLogger), tamsu::kDebug);
        py::object dist = text_of(attr(ep, kDist));
        call(debug, {tamsu::concat({kEpLine, dist, kBlank, text_of(ep)})});
    }
    for (py::handle f : py::iter(loaded_files)) {
        py::object debug = attr(global(g, kLogger), tamsu::kDebug);
        call(debug, {tamsu::percent(kFileLine, f)});
    }
}

py::object install(const tamsu::Bound& b) {
    const py::dict& g = b.globals();
    py::object parser =
        tamsu::call_kw(attr(global(g, kArgparse), kArgumentParser), {}, {{&kAddHelp, Py_False}});
    tamsu::call_kw(
        attr(parser, kAddArgument), {kLongOption, kAliasOption},
        {{&kAction, kStore}, {&kType, global(g, kStr)}, {&kDefault, kEmpty}, {&kDest, kDestName}});
    // The rest of the pair belongs to the caller.
    py::object args =
        tamsu::unpack(tamsu::call_method(parser, kParseKnownArgs, {argv_tail(g)}), 2)[0];
    py::object cli_config = attr(args, kDestName);

    // Only the command-line file is checked: it is the one a user just typed.
    if (truthy(cli_config) &&
        !truthy(call(attr(attr(global(g, kOs), kPath), kIsfile), {cli_config}))) {
        py::object warning = attr(global(g, kLogger), tamsu::kWarning);
        call(warning, {tamsu::call_method(kNotAccessible, kFormat, {cli_config})});
    }

    py::object config = call(global(g, kConfiguration));
    py::object loaded_eps =
        tamsu::call_method(config, kLoadEntrypoint, {global(g, kGlobalEntrypoint)});
    py::object loaded_files =
        tamsu::call_method(config, kLoadCfgs,
                           {global(g, kServerConfig), global(g, kGlobalConfig),
                            global(g, kUserConfig), global(g, kEnvConfig), cli_config});

    if (truthy(loaded_files) || truthy(loaded_eps)) debug_report(g, loaded_eps, loaded_files);

    // Last, so that any failure above leaves the module registered.
    py::object modules = attr(global(g, kSys), kModules);
    tamsu::set_item(modules, global(g, kName), config);
    return py::none();
}

void module_body(py::module_& m) {
    using namespace pybind11::literals;
    py::dict g = tamsu::globals_of(m);
    g["os"] = tamsu::import_top(g, "os");
    g["sys"] = tamsu::import_top(g, "sys");
    g["logging"] = tamsu::import_top(g, "logging");
    g["argparse"] = tamsu::import_top(g, "argparse");
    g["Configuration"] = tamsu::import_from(g, "tamsu.datastructures", "Configuration");
    g["on_import"] = tamsu::import_from(g, "tamsu.utils.import_utils", "on_import");
    g["logger"] = g["logging"].attr("getLogger")(g["__name__"]);

    py::object os_path = g["os"].attr("path");
    g["GLOBAL_ENTRYPOINT"] = "tamsu.configuration";
    g["SERVER_CONFIG"] = "/etc/tamsu.conf";
    g["GLOBAL_CONFIG"] = os_path.attr("join")(g["sys"].attr("prefix"), "tamsu.conf");
    g["USER_CONFIG"] = os_path.attr("expanduser")("~/.tamsu/tamsu.conf");
    // Read once, here: later changes to the environment are not seen.
    g["ENV_CONFIG"] = g["os"].attr("environ").attr("get")("TAMSU_CONFIGURATION", "default"_a = "");

    py::object on_import = g["on_import"];
    py::object installer =
        tamsu::make_function(tamsu::function_info(g, "_install"), tamsu::Signature{}, install, g);
    g["_install"] = on_import(installer);
}

}  // namespace

// The module body hands the installer to the import hook, which may run it at
// once; what it raises (the parser's exit request above all) leaves the import
// unchanged.
TAMSU_MODULE(configuration, m) { module_body(m); }
