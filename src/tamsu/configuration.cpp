// tamsu.configuration: builds the framework-wide configuration and puts it in
// place of this module in sys.modules.
//
// The installer reads everything it uses from the module's globals when it
// runs, so a test or a user that rebinds `logger`, `Configuration` or one of
// the path constants is heard, as with a Python module.
#include <string>

#include "pyhelpers.hpp"

namespace {

namespace py = pybind11;
using tamsu::truthy;

py::object lookup(const py::dict& g, const char* name) { return tamsu::load_global(g, name); }

// `first, second = value`, with the interpreter's errors for a wrong length.
std::pair<py::object, py::object> unpack_pair(const py::handle& value) {
    py::object items[2];
    size_t count = 0;
    for (py::handle item : py::iter(value)) {
        if (count == 2) throw py::value_error("too many values to unpack (expected 2)");
        items[count++] = py::reinterpret_borrow<py::object>(item);
    }
    if (count < 2) {
        throw py::value_error("not enough values to unpack (expected 2, got " +
                              std::to_string(count) + ")");
    }
    return {items[0], items[1]};
}

py::object argv_tail(const py::dict& g) {
    py::object argv = lookup(g, "sys").attr("argv");
    py::object tail =
        py::reinterpret_steal<py::object>(PySlice_New(py::int_(1).ptr(), nullptr, nullptr));
    if (!tail) throw py::error_already_set();
    PyObject* result = PyObject_GetItem(argv.ptr(), tail.ptr());
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

void debug_report(const py::dict& g, const py::object& loaded_eps, const py::object& loaded_files) {
    lookup(g, "logger").attr("debug")("Loaded Tamsu configuration from:");
    for (py::handle ep : py::iter(loaded_eps)) {
        // The message is complete before the call, whatever the logger's level.
        py::object debug = lookup(g, "logger").attr("debug");
        py::str dist = py::str(ep.attr("dist"));
        py::str message = py::str("  - ep ") + dist + py::str(" ") + py::str(ep);
        debug(message);
    }
    for (py::handle f : py::iter(loaded_files)) {
        py::object debug = lookup(g, "logger").attr("debug");
        PyObject* message = PyNumber_Remainder(py::str("  - file %s").ptr(), f.ptr());
        if (message == nullptr) throw py::error_already_set();
        debug(py::reinterpret_steal<py::object>(message));
    }
}

py::object install(const py::dict& g) {
    using namespace pybind11::literals;
    py::object parser = lookup(g, "argparse").attr("ArgumentParser")("add_help"_a = false);
    parser.attr("add_argument")("--tamsu-configuration", "-tamsu_configuration",
                                "action"_a = "store", "type"_a = lookup(g, "str"), "default"_a = "",
                                "dest"_a = "tamsu_configuration");
    auto parsed = unpack_pair(parser.attr("parse_known_args")(argv_tail(g)));
    py::object args = parsed.first;  // the rest (parsed.second) belongs to the caller
    py::object cli_config = args.attr("tamsu_configuration");

    // Only the command-line file is checked: it is the one a user just typed.
    if (truthy(cli_config) && !truthy(lookup(g, "os").attr("path").attr("isfile")(cli_config))) {
        py::object warning = lookup(g, "logger").attr("warning");
        warning(py::str("tamsu configuration file {} is not accessible, and will not be loaded.")
                    .attr("format")(cli_config));
    }

    py::object config = lookup(g, "Configuration")();
    py::object loaded_eps = config.attr("load_entrypoint")(lookup(g, "GLOBAL_ENTRYPOINT"));
    py::object loaded_files =
        config.attr("load_cfgs")(lookup(g, "SERVER_CONFIG"), lookup(g, "GLOBAL_CONFIG"),
                                 lookup(g, "USER_CONFIG"), lookup(g, "ENV_CONFIG"), cli_config);

    if (truthy(loaded_files) || truthy(loaded_eps)) debug_report(g, loaded_eps, loaded_files);

    // Last, so that any failure above leaves the module registered.
    lookup(g, "sys").attr("modules")[lookup(g, "__name__")] = config;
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
        tamsu::make_function(tamsu::function_info(g, "_install"), tamsu::Signature{},
                             [g](const tamsu::Bound&) { return install(g); });
    g["_install"] = on_import(installer);
}

}  // namespace

// The module body hands the installer to the import hook, which may run it at
// once; what it raises (the parser's exit request above all) leaves the import
// unchanged.
TAMSU_MODULE(configuration, m) { module_body(m); }
