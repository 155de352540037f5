// tamsu.cli.commands.version.update: the `update` subcommand, which replaces the framework's
// installation by another release. Module body, class, constructor and the internal helpers;
// the update flow itself is in run.cpp.
#include <string>

#include "../shell_words.hpp"
#include "command.hpp"
#include "names.hpp"

namespace update {

namespace {

// Class attributes that only this file reads
const tamsu::Id kTamsuPackages{"TAMSU_PACKAGES"};
const tamsu::Id kExternalPackages{"EXTERNAL_PACKAGES"};

// The dot is appended to each known name, so a sub-package matches but a mere longer name does
// not. For known "tamsu", "tamsu.contrib" starts with "tamsu." and matches, while "tamsux" does
// not.
const tamsu::Id kDot{"."};

// The base class's constructor, then the command's three arguments. The class cell is the
// function's one captured object.
py::object init(const tamsu::Bound& b) {
    const tamsu::SelfAndRestArgs a(b);
    // The base initialiser runs first with every argument but self passed through, so anything it
    // sets on the instance is there before `parser` is read below.
    tamsu::call_with(tamsu::super_attr(b.closure(0), a.self, tamsu::kInitMethod), a.args, a.kwargs);
    // Points the instance's REQUIRED_PACKAGES at the class's TAMSU_PACKAGES object; the package
    // checks read REQUIRED_PACKAGES from the instance, so they need __init__ to have run.
    tamsu::set_attr(a.self, kRequiredPackages, tamsu::attr(a.self, kTamsuPackages));
    py::object parser = tamsu::attr(a.self, "parser");
    // With nargs "?" the version may be left out and then reads "latest"; the update flow turns an
    // empty version into "latest" too.
    tamsu::call_kw(tamsu::attr(parser, "add_argument"), {py::str("version")},
                   {{"help", py::str("version of Tamsu to update to\n(default: latest)")},
                    {"nargs", py::str("?")},
                    {"default", kLatest},
                    {"metavar", py::str("[VERSION]")}});
    // Both flags use store_true with an explicit False default, so `args.yes` and `args.pre`
    // always exist as booleans.
    tamsu::call_kw(tamsu::attr(parser, "add_argument"), {py::str("--yes")},
                   {{"dest", py::str("yes")},
                    {"default", Py_False},
                    {"action", py::str("store_true")},
                    {"help", py::str("Do not prompt for yes/no confirmation")}});
    tamsu::call_kw(tamsu::attr(parser, "add_argument"), {py::str("--pre")},
                   {{"dest", py::str("pre")},
                    {"default", Py_False},
                    {"action", py::str("store_true")},
                    {"help", py::str("Install pre-release and development versions")}});
    return py::none();
}

// Joined with `+` in the order required, optional, external. Each call builds a new sequence, so
// changes to the instance's lists show up at once.
py::object all_known_packages(const py::object& self) {
    return tamsu::add(
        tamsu::add(tamsu::attr(self, kRequiredPackages), tamsu::attr(self, kOptionalPackages)),
        tamsu::attr(self, kExternalPackages));
}

// The arguments of _is_tamsu_package(self, pkg).
struct IsPackageArgs {
    static tamsu::Signature signature() { return {{{"self"}, {"pkg"}}}; }
    explicit IsPackageArgs(const tamsu::Bound& b) : self(b[0]), pkg(b[1]) {}

    const py::object& self;
    const py::object& pkg;
};

// True for a listed package or a sub-package of one, else None.
py::object is_tamsu_package(const tamsu::Bound& b) {
    const IsPackageArgs a(b);
    // An exact match with a known name answers at once, without the prefix test.
    if (tamsu::contains(all_known_packages(a.self), a.pkg)) return py::bool_(true);
    // Every name is tested (no early stop), as the sub-package rule reads.
    bool any = false;
    tamsu::for_each(all_known_packages(a.self), [&](py::object name) {
        if (tamsu::truthy(
                tamsu::call_method(a.pkg, tamsu::kStartswith, {tamsu::add(name, kDot)}))) {
            any = true;
        }
    });
    // No match gives None rather than False; the caller in the update flow only tests the result
    // for truth.
    return any ? py::object(py::bool_(true)) : py::object(py::none());
}

// The arguments of _execute_cmd(self, cmd, venv, env=None).
struct ExecuteArgs {
    static tamsu::Signature signature() {
        return {{{"self"}, {"cmd"}, {"venv"}, {"env", py::none()}}};
    }
    explicit ExecuteArgs(const tamsu::Bound& b) : self(b[0]), cmd(b[1]), venv(b[2]), env(b[3]) {}

    const py::object& self;
    const py::object& cmd;
    const py::object& venv;
    const py::object& env;
};

py::object execute_cmd(const tamsu::Bound& b) {
    const ExecuteArgs a(b);
    const py::dict& g = b.globals();
    // Checked before the line is built, so a command holding any of "&;$" (for example "pip3 list;
    // ls") raises ValueError and never reaches the runner.
    refuse_illegal_characters(g, a.cmd);
    py::object line = tamsu::shell::command_line(g, a.cmd, a.venv);
    // `env` goes to `utils.cmd` as a keyword argument and is None unless the caller passed one.
    return tamsu::call_kw(tamsu::attr(tamsu::global(g, kUtils), "cmd"), {line}, {{"env", a.env}});
}

// The arguments of _print_pkg_versions(self, pkgs).
struct PrintArgs {
    static tamsu::Signature signature() { return {{{"self"}, {"pkgs"}}}; }
    explicit PrintArgs(const tamsu::Bound& b) : self(b[0]), pkgs(b[1]) {}

    const py::object& self;
    const py::object& pkgs;  // package name -> a mapping with the version under "version"
};

// The table of package names, sorted, and their versions, logged line by line.
py::object print_pkg_versions(const tamsu::Bound& b) {
    const PrintArgs a(b);
    const py::dict& g = b.globals();
    py::list header;
    tamsu::append(header, py::str("Package"));
    tamsu::append(header, py::str("Version"));
    // Listing a mapping gives its keys. Sorting them makes the rows alphabetical, whatever order
    // pip or the version lookup produced.
    py::list names = tamsu::to_list(a.pkgs);
    tamsu::sort(names);
    py::list data;
    tamsu::for_each(names, [&](py::object name) {
        py::list row;
        tamsu::append(row, name);
        // Every record must hold a "version" key. pip's JSON records and the rows of the update
        // table both do; any other mapping raises KeyError here.
        tamsu::append(row, tamsu::get_item(tamsu::get_item(a.pkgs, name), kVersionKey));
        tamsu::append(data, row);
    });
    // `format_table` takes the rows first and the header second. Each line it yields is logged on
    // its own at info level.
    py::object lines = tamsu::call_method(tamsu::global(g, kUtils), "format_table", {data, header});
    tamsu::for_each(lines, [&](py::object line) { tamsu::log(g, tamsu::kInfo, line); });
    return py::none();
}

const char* const kDescriptionText =
    "\n    Upgrade or downgrade this Tamsu installation (virtual environment) to a\n"
    "    different version.\n\nNote:\n"
    "    if the currently installed version is already the latest version, it\n"
    "    will be uninstalled, and re-installed again for 'safety'\n    ";

}  // namespace

// Kept outside the anonymous namespace because the update flow also calls it before anything is
// removed. Each listed character is tested in turn, and the first one found raises ValueError; an
// empty command passes.
void refuse_illegal_characters(const py::dict& g, py::handle command) {
    tamsu::for_each(tamsu::global(g, kIllegalCmdCharacters), [&](py::object ch) {
        if (tamsu::contains(command, ch)) {
            tamsu::raise(
                PyExc_ValueError,
                tamsu::format("Illegal character \"{}\" in command \"{}\"", {ch, command}));
        }
    });
}

}  // namespace update

namespace {

namespace py = pybind11;

// Module globals that no function reads (besides the shared tamsu::kSubcommand,
// tamsu::kVantorVersions and the tamsu::kGet*Packages functions)
const tamsu::Id kVersionUpdateCommand{"VersionUpdateCommand"};

// The module's imports, each bound under the name that its functions read it by.
void bind_imports(const py::dict& g) {
    g[tamsu::kSys] = tamsu::import_top(g, "sys");
    g[update::kJson] = tamsu::import_top(g, "json");
    g[tamsu::kOs] = tamsu::import_top(g, "os");
    g[tamsu::kLogging] = tamsu::import_top(g, "logging");
    g[tamsu::kVersionClass] = tamsu::import_from(g, "packaging.version", "Version");
    g[update::kUtils] = tamsu::import_from(g, "tamsu.cli", "utils");
    g[tamsu::kSubcommand] = tamsu::import_from(g, "tamsu.cli.base", "Subcommand");
    g[tamsu::kVantorVersions] =
        tamsu::import_from(g, "tamsu.cli.commands.version.vantor", "VantorVersions");
    // Each function is imported from tamsu.ledrin under its own name, the Id's text serving as
    // both the attribute name and the global name.
    for (const tamsu::Id* name : {&tamsu::kGetRequiredPackages, &tamsu::kGetMirelLegacyPackages,
                                  &tamsu::kGetOptionalPackages}) {
        g[*name] = tamsu::import_from(g, "tamsu.ledrin", name->text());
    }
}

// class VersionUpdateCommand(Subcommand): its attributes, then its methods.
py::object make_command(const py::dict& g) {
    const tamsu::Id& cls = kVersionUpdateCommand;
    // The same cell is captured by __init__ and handed to make_class, which is how init's
    // `super_attr(b.closure(0), ...)` reaches this class.
    tamsu::ClassCell cell = tamsu::new_class_cell();
    py::list external;
    // EXTERNAL_PACKAGES holds only "tamsu", so it and its dotted sub-packages count as framework
    // packages too.
    external.append("tamsu");
    // The package getters are called once, here at class creation, and every instance shares the
    // lists they return.
    return tamsu::make_class(
        g, cls, py::make_tuple(g[tamsu::kSubcommand]), std::nullopt,
        {
            {tamsu::kName, py::str("update")},
            {tamsu::kHelp, py::str("update current Tamsu installation to another version")},
            {tamsu::kDescription, py::str(update::kDescriptionText)},
            {update::kTamsuDistroName, py::str("tamsu")},
            {update::kPipInstallCmd, py::str("pip3 install --disable-pip-version-check ")},
            {update::kPipUninstallCmd, py::str("pip3 uninstall --yes ")},
            {update::kAskConfirmation, py::bool_(true)},
            {update::kTamsuPackages, g[tamsu::kGetRequiredPackages]()},
            {update::kOptionalPackages, g[tamsu::kGetOptionalPackages]()},
            {update::kExternalPackages, external},
            {update::kVantorVersionsAttr, g[tamsu::kVantorVersions]},
            {update::kProxies, py::dict()},
            tamsu::method(g, cls, tamsu::kInitMethod, tamsu::SelfAndRestArgs::signature(),
                          update::init, std::nullopt, {cell}),
            tamsu::method(g, cls, update::kIsTamsuPackage, update::IsPackageArgs::signature(),
                          update::is_tamsu_package),
            tamsu::method(g, cls, update::kExecuteCmd, update::ExecuteArgs::signature(),
                          update::execute_cmd),
            tamsu::method(g, cls, update::kPrintPkgVersions, update::PrintArgs::signature(),
                          update::print_pkg_versions),
            tamsu::method(g, cls, tamsu::kRun, update::RunArgs::signature(), update::run),
        },
        cell);
}

}  // namespace

TAMSU_MODULE(update, m) {
    py::dict g = tamsu::globals_of(m);
    bind_imports(g);
    // Must follow bind_imports, which binds `logging`; the logger is named after the module.
    g[tamsu::kLogger] = g[tamsu::kLogging].attr("getLogger")(g[tamsu::kModuleName]);

    // Targets below 19.7 take the legacy path when the requirements are built. For example, with
    // target 19.5 each OLD_MIREL_PACKAGES name and the distribution are pinned, and lintor==19.5
    // is added.
    g[update::kBracketBug] = g[tamsu::kVersionClass]("19.7");
    g[update::kOldPackages] = g[tamsu::kGetMirelLegacyPackages]();
    // Read by refuse_illegal_characters each time it runs, so changing this global changes what
    // every command check refuses.
    g[update::kIllegalCmdCharacters] = py::str("&;$");

    // Built last because make_command reads Subcommand, VantorVersions and the package getters
    // bound above.
    g[kVersionUpdateCommand] = make_command(g);
}
