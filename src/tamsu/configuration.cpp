// tamsu.configuration: builds the framework-wide configuration and puts it in place of this
// module in sys.modules.
//
// The installer reads everything it uses from the module's globals, through their Ids, when it
// runs, so a test or a user that rebinds `logger`, `Configuration` or one of the path
// constants is heard, as with a Python module. It runs once per import, so it names the
// attributes and methods of other objects, and its messages, as plain text.
#include <optional>

#include "pyhelpers.hpp"

namespace {

namespace py = pybind11;
using tamsu::attr;
using tamsu::call;
using tamsu::global;
using tamsu::Id;
using tamsu::kLogger;
using tamsu::kOs;
using tamsu::kSys;

// Module globals that the installer reads (besides the shared os, sys, logger, argparse and str)
const Id kConfiguration{"Configuration"};
const Id kGlobalEntrypoint{"GLOBAL_ENTRYPOINT"};
const Id kServerConfig{"SERVER_CONFIG"};
const Id kGlobalConfig{"GLOBAL_CONFIG"};
const Id kUserConfig{"USER_CONFIG"};
const Id kEnvConfig{"ENV_CONFIG"};

// Module globals that only the module body binds
const Id kOnImport{"on_import"};
const Id kInstall{"_install"};

// logger.debug(...) for each source; the message is complete whatever the logger's level.
void debug_report(const py::dict& g, const py::object& loaded_eps, const py::object& loaded_files) {
    tamsu::log(g, tamsu::kDebug, "Loaded Tamsu configuration from:");
    tamsu::for_each(loaded_eps, [&](const py::object& ep) {
        tamsu::log(g, tamsu::kDebug, [&] {
            py::str dist = tamsu::to_str(attr(ep, "dist"));
            return tamsu::concat({py::str("  - ep "), dist, py::str(" "), tamsu::to_str(ep)});
        });
    });
    tamsu::for_each(loaded_files, [&](const py::object& file) {
        tamsu::log(g, tamsu::kDebug, [&] { return tamsu::percent(py::str("  - file %s"), file); });
    });
}

py::object install(const tamsu::Bound& b) {
    const py::dict& g = b.globals();
    py::object parser = tamsu::call_kw(attr(global(g, tamsu::kArgparse), "ArgumentParser"), {},
                                       {{"add_help", Py_False}});
    tamsu::call_kw(attr(parser, "add_argument"),
                   {py::str("--tamsu-configuration"), py::str("-tamsu_configuration")},
                   {{"action", py::str("store")},
                    {"type", global(g, tamsu::kStr)},
                    {"default", tamsu::kEmpty},
                    {"dest", py::str("tamsu_configuration")}});
    // sys.argv[1:]; the rest of the pair belongs to the caller.
    py::object argv_tail =
        tamsu::get_item(attr(global(g, kSys), "argv"), py::slice(1, std::nullopt, std::nullopt));
    py::object args =
        tamsu::unpack(tamsu::call_method(parser, "parse_known_args", {argv_tail}), 2)[0];
    py::object cli_config = attr(args, "tamsu_configuration");

    // Only the command-line file is checked: it is the one a user just typed.
    if (tamsu::truthy(cli_config) &&
        !tamsu::truthy(tamsu::call_method(attr(global(g, kOs), "path"), "isfile", {cli_config}))) {
        tamsu::log(g, tamsu::kWarning, [&] {
            return tamsu::format(
                "tamsu configuration file {} is not accessible, and will not be loaded.",
                {cli_config});
        });
    }

    py::object config = call(global(g, kConfiguration));
    py::object loaded_eps =
        tamsu::call_method(config, "load_entrypoint", {global(g, kGlobalEntrypoint)});
    py::object loaded_files =
        tamsu::call_method(config, "load_cfgs",
                           {global(g, kServerConfig), global(g, kGlobalConfig),
                            global(g, kUserConfig), global(g, kEnvConfig), cli_config});

    if (tamsu::truthy(loaded_files) || tamsu::truthy(loaded_eps)) {
        debug_report(g, loaded_eps, loaded_files);
    }

    // Last, so that any failure above leaves the module registered.
    tamsu::set_item(attr(global(g, kSys), "modules"), global(g, tamsu::kModuleName), config);
    return py::none();
}

}  // namespace

// The module body hands the installer to the import hook, which may run it at once; what it
// raises (the parser's exit request above all) leaves the import unchanged.
TAMSU_MODULE(configuration, m) {
    using namespace pybind11::literals;
    py::dict g = tamsu::globals_of(m);
    g[kOs] = tamsu::import_top(g, "os");
    g[kSys] = tamsu::import_top(g, "sys");
    g[tamsu::kLogging] = tamsu::import_top(g, "logging");
    g[tamsu::kArgparse] = tamsu::import_top(g, "argparse");
    g[kConfiguration] = tamsu::import_from(g, "tamsu.datastructures", "Configuration");
    g[kOnImport] = tamsu::import_from(g, "tamsu.utils.import_utils", "on_import");
    g[kLogger] = g[tamsu::kLogging].attr("getLogger")(g[tamsu::kModuleName]);

    py::object os_path = g[kOs].attr("path");
    g[kGlobalEntrypoint] = "tamsu.configuration";
    g[kServerConfig] = "/etc/tamsu.conf";
    g[kGlobalConfig] = os_path.attr("join")(g[kSys].attr("prefix"), "tamsu.conf");
    g[kUserConfig] = os_path.attr("expanduser")("~/.tamsu/tamsu.conf");
    // Read once, here: later changes to the environment are not seen.
    g[kEnvConfig] = g[kOs].attr("environ").attr("get")("TAMSU_CONFIGURATION", "default"_a = "");

    py::object installer =
        tamsu::make_function(tamsu::function_info(g, kInstall), tamsu::Signature{}, install, g);
    g[kInstall] = g[kOnImport](installer);
}
