// tamsu.cli.commands.version.update: the `update` subcommand, which replaces the
// framework's installation by another release. Module body, class, constructor
// and the internal helpers; the update flow itself is in run.cpp.
#include "../shell_words.hpp"
#include "command.hpp"

namespace update {

namespace {

using tamsu::attr;
using tamsu::Bound;
using tamsu::call_method;
using tamsu::global;
using tamsu::Id;
using tamsu::Signature;

const Id kInit{"__init__"}, kRequiredPackages{"REQUIRED_PACKAGES"},
    kTamsuPackages{"TAMSU_PACKAGES"}, kOptionalPackages{"OPTIONAL_PACKAGES"},
    kExternalPackages{"EXTERNAL_PACKAGES"}, kParser{"parser"}, kAddArgument{"add_argument"};
const Id kHelp{"help"}, kNargs{"nargs"}, kDefault{"default"}, kMetavar{"metavar"}, kDest{"dest"},
    kAction{"action"}, kEnv{"env"};
const Id kVersionArg{"version"}, kVersionHelp{"version of Tamsu to update to\n(default: latest)"},
    kOptional{"?"}, kLatest{"latest"}, kVersionMetavar{"[VERSION]"};
const Id kYesOption{"--yes"}, kYes{"yes"}, kStoreTrue{"store_true"},
    kYesHelp{"Do not prompt for yes/no confirmation"};
const Id kPreOption{"--pre"}, kPre{"pre"}, kPreHelp{"Install pre-release and development versions"};
const Id kStartswith{"startswith"}, kDot{"."}, kIllegalCmdCharacters{"ILLEGAL_CMD_CHARACTERS"},
    kIllegal{"Illegal character \"{}\" in command \"{}\""}, kFormat{"format"};
const Id kUtils{"utils"}, kCmd{"cmd"}, kFormatTable{"format_table"};
const Id kPackageHeader{"Package"}, kVersionHeader{"Version"}, kVersionKey{"version"};

py::object init(const Bound& a) {
    const py::object& self = a[0];
    tamsu::call_with(tamsu::super_attr(a.closure(0), self, kInit), a.rest, a.kwrest);
    tamsu::set_attr(self, kRequiredPackages, attr(self, kTamsuPackages));
    py::object parser = attr(self, kParser);
    tamsu::call_kw(attr(parser, kAddArgument), {kVersionArg},
                   {{&kHelp, kVersionHelp},
                    {&kNargs, kOptional},
                    {&kDefault, kLatest},
                    {&kMetavar, kVersionMetavar}});
    tamsu::call_kw(
        attr(parser, kAddArgument), {kYesOption},
        {{&kDest, kYes}, {&kDefault, Py_False}, {&kAction, kStoreTrue}, {&kHelp, kYesHelp}});
    tamsu::call_kw(
        attr(parser, kAddArgument), {kPreOption},
        {{&kDest, kPre}, {&kDefault, Py_False}, {&kAction, kStoreTrue}, {&kHelp, kPreHelp}});
    return py::none();
}

py::object all_known_packages(const py::object& self) {
    return add(add(attr(self, kRequiredPackages), attr(self, kOptionalPackages)),
               attr(self, kExternalPackages));
}

py::object is_tamsu_package(const Bound& a) {
    const py::object& self = a[0];
    const py::object& pkg = a[1];
    if (contains(all_known_packages(self), pkg)) return py::bool_(true);
    // Every name is tested (no early stop), as the sub-package rule reads.
    bool any = false;
    for (py::handle p : py::iter(all_known_packages(self))) {
        if (truthy(call_method(pkg, kStartswith, {add(p, kDot)}))) any = true;
    }
    return any ? py::object(py::bool_(true)) : py::object(py::none());
}

}  // namespace

void refuse_illegal_characters(const py::dict& g, const py::handle& command) {
    for (py::handle ch : py::iter(global(g, kIllegalCmdCharacters))) {
        if (contains(command, ch)) {
            py::object message = call_method(kIllegal, kFormat, {ch, command});
            PyErr_SetObject(PyExc_ValueError, message.ptr());
            throw py::error_already_set();
        }
    }
}

namespace {

py::object execute_cmd(const Bound& a) {
    const py::dict& g = a.globals();
    py::object command = a[1];
    const py::object& venv = a[2];
    const py::object& env = a[3];
    refuse_illegal_characters(g, command);
    command = tamsu::shell::run_line(g, command, venv);
    return tamsu::call_kw(attr(global(g, kUtils), kCmd), {command}, {{&kEnv, env}});
}

py::object print_pkg_versions(const Bound& a) {
    const py::dict& g = a.globals();
    const py::object& pkgs = a[1];
    py::list header;
    header.append(py::handle(kPackageHeader));
    header.append(py::handle(kVersionHeader));
    PyObject* sorted = PySequence_List(pkgs.ptr());
    if (sorted == nullptr) throw py::error_already_set();
    py::list names = py::reinterpret_steal<py::list>(sorted);
    if (PyList_Sort(names.ptr()) < 0) throw py::error_already_set();
    py::list data;
    for (py::handle name : names) {
        py::list row;
        row.append(name);
        row.append(tamsu::get_item(tamsu::get_item(pkgs, name), kVersionKey));
        data.append(row);
    }
    for (py::handle line : py::iter(call_method(global(g, kUtils), kFormatTable, {data, header}))) {
        tamsu::log(g, tamsu::kInfo, line);
    }
    return py::none();
}

// run.cpp holds the update flow; it reads the module globals it is given.
py::object run_method(const Bound& a) { return run(a.globals(), a); }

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
    py::object init = tamsu::make_function(tamsu::method_info(g, cls, "__init__"),
                                           Signature{{{"self"}}, tamsu::Rest::kArgsAndKwargs},
                                           update::init, g, {cell});
    py::object is_pkg =
        tamsu::make_function(tamsu::method_info(g, cls, "_is_tamsu_package"),
                             Signature{{{"self"}, {"pkg"}}}, update::is_tamsu_package, g);
    py::object execute = tamsu::make_function(
        tamsu::method_info(g, cls, "_execute_cmd"),
        Signature{{{"self"}, {"cmd"}, {"venv"}, {"env", none}}}, update::execute_cmd, g);
    py::object print_versions =
        tamsu::make_function(tamsu::method_info(g, cls, "_print_pkg_versions"),
                             Signature{{{"self"}, {"pkgs"}}}, update::print_pkg_versions, g);
    py::object run = tamsu::make_function(
        tamsu::method_info(g, cls, "run"),
        Signature{{{"self"}, {"args"}, {"proxy", none}, {"extra_requirements", none}}},
        update::run_method, g);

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
