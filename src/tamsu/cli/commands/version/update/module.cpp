// tamsu.cli.commands.version.update: the `update` subcommand, which replaces the
// framework's installation by another release. Module body, class, constructor
// and the internal helpers; the update flow itself is in run.cpp.
#include "../shell_words.hpp"
#include "command.hpp"

namespace update {

py::object add(const py::handle& a, const py::handle& b) {
    PyObject* result = PyNumber_Add(a.ptr(), b.ptr());
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

namespace {

using tamsu::Bound;
using tamsu::Signature;

py::object call_with(const py::object& fn, const py::tuple& args, const py::dict& kwargs) {
    PyObject* result = PyObject_Call(fn.ptr(), args.ptr(), kwargs.ptr());
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

py::object init(const tamsu::ClassCell& cell, const Bound& a) {
    const py::object& self = a[0];
    call_with(tamsu::super_attr(cell, self, "__init__"), a.rest, a.kwrest);
    self.attr("REQUIRED_PACKAGES") = self.attr("TAMSU_PACKAGES");
    py::object parser = self.attr("parser");
    parser.attr("add_argument")(
        "version", py::arg("help") = "version of Tamsu to update to\n(default: latest)",
        py::arg("nargs") = "?", py::arg("default") = "latest", py::arg("metavar") = "[VERSION]");
    parser.attr("add_argument")("--yes", py::arg("dest") = "yes", py::arg("default") = false,
                                py::arg("action") = "store_true",
                                py::arg("help") = "Do not prompt for yes/no confirmation");
    parser.attr("add_argument")("--pre", py::arg("dest") = "pre", py::arg("default") = false,
                                py::arg("action") = "store_true",
                                py::arg("help") = "Install pre-release and development versions");
    return py::none();
}

py::object all_known_packages(const py::object& self) {
    return add(add(self.attr("REQUIRED_PACKAGES"), self.attr("OPTIONAL_PACKAGES")),
               self.attr("EXTERNAL_PACKAGES"));
}

py::object is_tamsu_package(const Bound& a) {
    const py::object& self = a[0];
    const py::object& pkg = a[1];
    py::object known = all_known_packages(self);
    int found = PySequence_Contains(known.ptr(), pkg.ptr());
    if (found < 0) throw py::error_already_set();
    if (found) return py::bool_(true);
    // Every name is tested (no early stop), as the sub-package rule reads.
    bool any = false;
    for (py::handle p : all_known_packages(self)) {
        py::object prefix = add(p, py::str("."));
        if (truthy(pkg.attr("startswith")(prefix))) any = true;
    }
    return any ? py::object(py::bool_(true)) : py::object(py::none());
}

}  // namespace

void refuse_illegal_characters(const py::dict& g, const py::handle& command) {
    for (py::handle ch : g["ILLEGAL_CMD_CHARACTERS"]) {
        int found = PySequence_Contains(command.ptr(), ch.ptr());
        if (found < 0) throw py::error_already_set();
        if (found) {
            py::str message =
                py::str("Illegal character \"{}\" in command \"{}\"").format(ch, command);
            PyErr_SetObject(PyExc_ValueError, message.ptr());
            throw py::error_already_set();
        }
    }
}

namespace {

py::object execute_cmd(const py::dict& g, const Bound& a) {
    py::object command = a[1];
    const py::object& venv = a[2];
    const py::object& env = a[3];
    refuse_illegal_characters(g, command);
    if (truthy(venv)) {
        py::object path = g["os"].attr("path").attr("join")(venv, "bin/activate");
        command = tamsu::shell::venv_wrapped(py::str(path), py::str(command));
    }
    return g["utils"].attr("cmd")(command, py::arg("env") = env);
}

py::object print_pkg_versions(const py::dict& g, const Bound& a) {
    const py::object& pkgs = a[1];
    py::list header;
    header.append("Package");
    header.append("Version");
    py::list names = py::reinterpret_steal<py::list>(PySequence_List(pkgs.ptr()));
    if (!names) throw py::error_already_set();
    if (PyList_Sort(names.ptr()) < 0) throw py::error_already_set();
    py::list data;
    for (py::handle name : names) {
        py::list row;
        row.append(name);
        row.append(pkgs[name][py::str("version")]);
        data.append(row);
    }
    for (py::handle line : g["utils"].attr("format_table")(data, header)) {
        tamsu::log(g, "info", py::reinterpret_borrow<py::object>(line));
    }
    return py::none();
}

const char* const kDescription =
    "\n    Upgrade or downgrade this Tamsu installation (virtual environment) to a\n"
    "    different version.\n\nNote:\n"
    "    if the currently installed version is already the latest version, it\n"
    "    will be uninstalled, and re-installed again for 'safety'\n    ";

}  // namespace
}  // namespace update

TAMSU_MODULE(update, m) {
    namespace py = pybind11;
    using tamsu::Bound;
    using tamsu::Signature;
    py::dict g = tamsu::globals_of(m);
    g["sys"] = tamsu::import_top(g, "sys");
    g["json"] = tamsu::import_top(g, "json");
    g["os"] = tamsu::import_top(g, "os");
    g["logging"] = tamsu::import_top(g, "logging");
    g["Version"] = tamsu::import_from(g, "packaging.version", "Version");
    g["utils"] = tamsu::import_from(g, "tamsu.cli", "utils");
    g["Subcommand"] = tamsu::import_from(g, "tamsu.cli.base", "Subcommand");
    g["VantorVersions"] =
        tamsu::import_from(g, "tamsu.cli.commands.version.vantor", "VantorVersions");
    for (const char* name :
         {"get_required_packages", "get_mirel_legacy_packages", "get_optional_packages"}) {
        g[name] = tamsu::import_from(g, "tamsu.ledrin", name);
    }
    g["logger"] = g["logging"].attr("getLogger")(g["__name__"]);

    g["MIREL_VERSION_BRACKET_BUG"] = g["Version"]("19.7");
    g["OLD_MIREL_PACKAGES"] = g["get_mirel_legacy_packages"]();
    g["ILLEGAL_CMD_CHARACTERS"] = py::str("&;$");

    const std::string cls = "VersionUpdateCommand";
    py::object none = py::none();
    tamsu::ClassCell cell = tamsu::new_class_cell();
    py::object init = tamsu::make_function(
        tamsu::method_info(g, cls, "__init__"), Signature{{{"self"}}, true, true},
        [cell](const Bound& a) { return update::init(cell, a); });
    py::object is_pkg =
        tamsu::make_function(tamsu::method_info(g, cls, "_is_tamsu_package"),
                             Signature{{{"self"}, {"pkg"}}}, update::is_tamsu_package);
    py::object execute =
        tamsu::make_function(tamsu::method_info(g, cls, "_execute_cmd"),
                             Signature{{{"self"}, {"cmd"}, {"venv"}, {"env", none}}},
                             [g](const Bound& a) { return update::execute_cmd(g, a); });
    py::object print_versions = tamsu::make_function(
        tamsu::method_info(g, cls, "_print_pkg_versions"), Signature{{{"self"}, {"pkgs"}}},
        [g](const Bound& a) { return update::print_pkg_versions(g, a); });
    py::object run = tamsu::make_function(
        tamsu::method_info(g, cls, "run"),
        Signature{{{"self"}, {"args"}, {"proxy", none}, {"extra_requirements", none}}},
        [g](const Bound& a) { return update::run(g, a); });

    py::list external;
    external.append("tamsu");
    g[cls.c_str()] = tamsu::make_class(
        g, cls, py::make_tuple(g["Subcommand"]), std::nullopt,
        {
            {"name", py::str("update")},
            {"help", py::str("update current Tamsu installation to another version")},
            {"description", py::str(update::kDescription)},
            {"TAMSU_DISTRO_NAME", py::str("tamsu")},
            {"PIP_INSTALL_CMD", py::str("pip3 install --disable-pip-version-check ")},
            {"PIP_UNINSTALL_CMD", py::str("pip3 uninstall --yes ")},
            {"ASK_CONFIRMATION", py::bool_(true)},
            {"TAMSU_PACKAGES", g["get_required_packages"]()},
            {"OPTIONAL_PACKAGES", g["get_optional_packages"]()},
            {"EXTERNAL_PACKAGES", external},
            {"VANTOR_VERSIONS", g["VantorVersions"]},
            {"PROXIES", py::dict()},
            {"__init__", init},
            {"_is_tamsu_package", is_pkg},
            {"_execute_cmd", execute},
            {"_print_pkg_versions", print_versions},
            {"run", run},
        },
        cell);
}
