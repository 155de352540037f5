// VersionUpdateCommand.run: work out the target release, list what the
// environment holds, look up the versions to install, show the plan, ask, then
// uninstall and install with pip3, putting the removed packages back when the
// install fails or the change is interrupted.
#include "../shell_words.hpp"
#include "command.hpp"

namespace update {

namespace {

const char* const kListCmd = "pip3 list --disable-pip-version-check --format json";
const char* const kLatest = "latest";

// Linux refuses to start a program with one argument string longer than
// MAX_ARG_STRLEN, 32 pages of 4 KiB, the terminating NUL included (larger pages
// only raise it). The runner hands the whole command line to the shell as one
// argument, so this bounds the line.
constexpr Py_ssize_t kMaxArgumentBytes = 131072;
// How much of an over-long command line its error message shows.
constexpr Py_ssize_t kShownPrefix = 80;

const tamsu::Id kLocation{"location"};
const tamsu::Id kVersionClass{"Version"};
const tamsu::Id kOs{"os"};
const tamsu::Id kSys{"sys"};
const tamsu::Id kJson{"json"};
const tamsu::Id kUtils{"utils"};
const tamsu::Id kBracketBug{"MIREL_VERSION_BRACKET_BUG"};
const tamsu::Id kOldPackages{"OLD_MIREL_PACKAGES"};

using tamsu::global;

bool all_none(const py::object& mapping) {
    for (py::handle value : mapping.attr("values")()) {
        if (!value.is_none()) return false;
    }
    return true;
}

bool any_true(const py::object& mapping) {
    for (py::handle value : mapping.attr("values")()) {
        if (truthy(value)) return true;
    }
    return false;
}

const tamsu::Id kSpace{" "};

// "latest", or the requested release cut back to major.minor.
void normalise_target(const py::dict& g, const py::object& args) {
    if (!truthy(args.attr("version"))) args.attr("version") = py::str(kLatest);
    if (!not_equal(args.attr("version"), py::str(kLatest))) return;
    py::object target = global(g, kVersionClass)(args.attr("version"));
    args.attr("version") = target;
    if (truthy(target.attr("micro")) || truthy(target.attr("pre")) || truthy(target.attr("dev")) ||
        truthy(target.attr("post"))) {
        py::object cut = global(
            g, kVersionClass)(py::str("{}.{}").format(target.attr("major"), target.attr("minor")));
        args.attr("version") = cut;
        tamsu::log(g, tamsu::kWarning,
                   py::str("You provided a version that may not be available for all packages.\n"
                           "Version {} will be used instead\n")
                       .format(py::str(cut)));
    }
}

// Every record of `pip3 list`, then those of the framework.
py::dict framework_packages(const py::object& self, const py::dict& g, const py::object& venv,
                            const py::object& env) {
    py::object output = self.attr("_execute_cmd")(py::arg("cmd") = kListCmd, py::arg("venv") = venv,
                                                  py::arg("env") = env);
    py::dict all_pkgs;
    for (py::handle record : global(g, kJson).attr("loads")(output)) {
        all_pkgs[record[py::str("name")]] = record;
    }
    py::dict installed_pkgs;
    for (auto item : all_pkgs) {
        if (truthy(self.attr("_is_tamsu_package")(item.first))) {
            installed_pkgs[item.first] = item.second;
        }
    }
    return installed_pkgs;
}

// Internal and external packages side by side point to a broken environment.
void check_consistency(const py::dict& g, const py::dict& installed_pkgs) {
    bool orlo_installed = false;
    bool tamsu_installed = false;
    for (auto item : installed_pkgs) {
        py::handle x = item.first;
        if (truthy(x.attr("startswith")("orlo"))) orlo_installed = true;
        if (not_equal(x, py::str("tamsu.contrib")) && truthy(x.attr("startswith")("tamsu"))) {
            tamsu_installed = true;
        }
    }
    if (orlo_installed && tamsu_installed) {
        tamsu::log(g, tamsu::kWarning, "Inconsistencies detected in this environment!");
        tamsu::log(g, tamsu::kWarning,
                   "Both orlo (internal) and tamsu (external) packages are present. ");
    }
}

// The requirement of one package for an old release.
py::str legacy_pin(const py::object& name, const py::object& latest_map, const py::object& target) {
    py::object version = latest_map.attr("get")(name);
    if (version.is_none()) version = py::str(target);
    return py::str("{}=={}").format(name, version);
}

py::list requirements(const py::object& self, const py::dict& g, const py::object& args,
                      const py::object& latest_map, const py::object& extra_requirements) {
    py::list pkgs;
    py::object target = args.attr("version");
    if (tamsu::is_instance(target, global(g, kVersionClass)) &&
        less_than(target, global(g, kBracketBug))) {
        for (py::handle name : global(g, kOldPackages)) {
            pkgs.append(legacy_pin(py::reinterpret_borrow<py::object>(name), latest_map, target));
        }
        pkgs.insert(0, legacy_pin(self.attr("TAMSU_DISTRO_NAME"), latest_map, target));
        pkgs.append(py::str("lintor=={}").format(py::str(target)));
    } else {
        for (py::handle item : latest_map.attr("items")()) {
            py::object version = item[py::int_(1)];
            if (truthy(version)) pkgs.append(py::str("{}=={}").format(item[py::int_(0)], version));
        }
    }
    if (truthy(extra_requirements)) {
        for (py::handle item : extra_requirements) pkgs.append(item);
    }
    // Each requirement stays one literal word for the shell, whatever it holds.
    py::list quoted;
    for (py::handle item : pkgs) quoted.append(tamsu::shell::single_quoted(py::str(item)));
    return quoted;
}

// The line the runner hands to the shell, built as _execute_cmd builds it.
py::str executed_line(const py::dict& g, const py::object& cmd, const py::object& venv) {
    return py::str(tamsu::shell::run_line(g, cmd, venv));
}

[[noreturn]] void raise_value_error(const py::str& message) {
    PyErr_SetObject(PyExc_ValueError, message.ptr());
    throw py::error_already_set();
}

// Refuses, before anything is removed, a command line that could not run: one
// the runner refuses, one holding a NUL (no argument of a program can), and one
// longer than the system takes for one argument, measured in the bytes the
// line is passed with. A text that the file-system encoding cannot express
// fails here as well, with the encoder's error.
void refuse_unrunnable(const py::dict& g, const py::object& cmd, const py::object& venv) {
    refuse_illegal_characters(g, cmd);
    py::str nul(std::string(1, '\0'));
    if (contains(cmd, nul)) {
        raise_value_error(py::str("Null character (\\x00) in command \"{}\"")
                              .format(cmd.attr("replace")(nul, "\\x00")));
    }
    py::str line = executed_line(g, cmd, venv);
    Py_ssize_t size = PyObject_Length(global(g, kOs).attr("fsencode")(line).ptr());
    if (size < 0) throw py::error_already_set();
    if (size >= kMaxArgumentBytes) {
        raise_value_error(
            py::str("Command too long to run: {} bytes, while the system accepts at "
                    "most {} bytes in one argument; the command begins \"{}...\"")
                .format(size, kMaxArgumentBytes - 1, line[py::slice(0, kShownPrefix, 1)]));
    }
}

// The removed packages pinned at the versions their records showed, in the
// order pip listed them.
py::list removed_pins(const py::dict& installed_pkgs) {
    py::list pins;
    for (auto item : installed_pkgs) {
        pins.append(py::str("{}=={}").format(item.first, item.second[py::str("version")]));
    }
    return pins;
}

py::object restore_command(const py::object& self, const py::list& pins) {
    py::list quoted;
    for (py::handle pin : pins) quoted.append(tamsu::shell::single_quoted(py::str(pin)));
    return add(self.attr("PIP_INSTALL_CMD"), tamsu::join(kSpace, quoted));
}

// The restore line as a user can run it in any shell: the pip of the environment's own
// interpreter, named by absolute path, in place of the bare program word, which there
// would find whatever pip comes first on the user's PATH.
py::str by_hand_line(const py::dict& g, const py::object& restore_cmd, const py::object& venv) {
    py::object python;
    if (truthy(venv)) {
        py::object path = global(g, kOs).attr("path");
        python = path.attr("abspath")(path.attr("join")(venv, "bin", "python"));
    } else {
        python = global(g, kSys).attr("executable");
    }
    py::object pip_arguments = restore_cmd.attr("partition")(" ")[py::int_(2)];
    return tamsu::concat(
        {tamsu::shell::quote(py::str(python)), py::str(" -m pip "), pip_arguments});
}

// Runs the restore line after a failed or interrupted change. A failure of its own, or
// a further interrupt, is logged with the line to run by hand; the caller raises the
// change's error either way (an interrupt or exit request raised here goes out instead).
void restore_removed(const py::object& self, const py::dict& g, const py::list& pins,
                     const py::object& restore_cmd, const py::object& venv, bool interrupted) {
    try {
        tamsu::log(g, tamsu::kCritical,
                   py::str("{}; reinstalling the removed packages: {}")
                       .format(interrupted ? "Interrupted" : "Installing new packages failed",
                               tamsu::join(tamsu::kCommaBlank, pins)));
        self.attr("_execute_cmd")(restore_cmd, venv);
    } catch (py::error_already_set& error) {
        const bool stopped = !error.matches(PyExc_Exception);
        py::str reason = stopped ? py::str("Reinstalling the removed packages was interrupted.")
                                 : py::str("Reinstalling the removed packages failed too: {}")
                                       .format(py::str(error.value()));
        tamsu::log(g, tamsu::kCritical,
                   py::str("{}\nTo restore them, run this command by hand:\n{}")
                       .format(reason, by_hand_line(g, restore_cmd, venv)));
        if (stopped) throw;
        return;
    }
    tamsu::log(g, tamsu::kWarning,
               "The removed packages are installed again at their previous versions.");
}

// The pip3 that the commands start is the running interpreter's own; without one,
// nothing may be changed, least of all through another environment's pip.
void require_own_pip(const py::dict& g) {
    if (!py::module_::import("importlib.util").attr("find_spec")("pip").is_none()) return;
    py::str python = tamsu::shell::quote(py::str(global(g, kSys).attr("executable")));
    tamsu::log(g, tamsu::kCritical,
               py::str("The Python that runs tamsu has no pip; add it with: {} -m ensurepip")
                   .format(python));
    global(g, kSys).attr("exit")(1);
}

}  // namespace

py::object run(const py::dict& g, const tamsu::Bound& a) {
    const py::object& self = a[0];
    const py::object& args = a[1];
    const py::object& proxy = a[2];
    const py::object& extra_requirements = a[3];

    normalise_target(g, args);
    py::object venv = tamsu::attr_or_none(args, kLocation);
    py::object env = global(g, kOs).attr("environ").attr("copy")();
    if (truthy(proxy)) env.attr("update")(self.attr("PROXIES"));
    if (!truthy(venv)) {
        require_own_pip(g);
        tamsu::log(g, tamsu::kInfo, "Checking your current environment...");
    }

    py::dict installed_pkgs = framework_packages(self, g, venv, env);
    check_consistency(g, installed_pkgs);
    const bool has_installed = truthy(installed_pkgs);
    if (has_installed) {
        tamsu::log(g, tamsu::kInfo, "\n\nThe following packages will be removed:");
        self.attr("_print_pkg_versions")(installed_pkgs);
    }

    py::list packages_to_check =
        py::reinterpret_steal<py::list>(PySequence_List(self.attr("REQUIRED_PACKAGES").ptr()));
    if (!packages_to_check) throw py::error_already_set();
    if (truthy(venv)) {
        for (py::handle name : self.attr("OPTIONAL_PACKAGES")) packages_to_check.append(name);
    } else {
        for (py::handle name : self.attr("OPTIONAL_PACKAGES")) {
            if (contains(installed_pkgs, name)) packages_to_check.append(name);
        }
        tamsu::log(g, tamsu::kInfo, "\nFetching package list... (it may take some time)");
    }

    py::object vantor = self.attr("VANTOR_VERSIONS");
    py::object latest_map;
    py::dict pkg_versions;
    const bool requested = not_equal(args.attr("version"), py::str(kLatest));
    if (requested) {
        latest_map = vantor.attr("get_latest_version")(
            packages_to_check, py::arg("version") = args.attr("version"),
            py::arg("pre") = args.attr("pre"), py::arg("venv") = venv);
        if (all_none(latest_map)) {
            py::list distro;
            distro.append(self.attr("TAMSU_DISTRO_NAME"));
            py::object available_pkgs = vantor.attr("get_all_available_versions")(
                distro, py::arg("pre") = args.attr("pre"), py::arg("venv") = venv);
            py::object listed = available_pkgs.attr("get")(self.attr("TAMSU_DISTRO_NAME"));
            py::str versions =
                listed.is_none() ? py::str("") : tamsu::join(tamsu::kCommaBlank, listed);
            tamsu::log(g, tamsu::kCritical,
                       py::str("Provided version does not exist or is not available: {}"
                               "\nAvailable versions: {}")
                           .format(py::str(args.attr("version")), versions));
            global(g, kSys).attr("exit")(0);
        }
    } else {
        latest_map = vantor.attr("get_latest_version")(
            packages_to_check, py::arg("pre") = args.attr("pre"), py::arg("venv") = venv);
        // Nothing found at all means the index could not be asked: uninstalling now
        // would leave the environment without the framework. An empty version text
        // pins nothing either.
        if (!any_true(latest_map)) {
            tamsu::log(g, tamsu::kCritical,
                       "No version found for any package; the package index may be unreachable");
            global(g, kSys).attr("exit")(1);
        }
    }
    for (py::handle item : latest_map.attr("items")()) {
        py::object version = item[py::int_(1)];
        if (!truthy(version)) continue;
        py::dict entry;
        entry["version"] = requested ? version : py::object(py::str("latest ({})").format(version));
        pkg_versions[item[py::int_(0)]] = entry;
    }

    if (has_installed) {
        tamsu::log(g, tamsu::kInfo, "\n... and updated with:");
        self.attr("_print_pkg_versions")(pkg_versions);
    }

    if (truthy(self.attr("ASK_CONFIRMATION")) && !truthy(args.attr("yes"))) {
        py::object answer = global(g, kUtils).attr("yes_or_no")("Are you sure you want to continue",
                                                                py::arg("default") = "no");
        if (!truthy(answer)) {
            tamsu::log(g, tamsu::kCritical, "\nBye.");
            global(g, kSys).attr("exit")(0);
        }
    }

    py::list pkgs = requirements(self, g, args, latest_map, extra_requirements);
    py::object install_cmd = add(self.attr("PIP_INSTALL_CMD"), tamsu::join(kSpace, pkgs));

    // Both the install line and the line that would put the removed packages back
    // must be able to run before anything is removed, so that the environment
    // never ends up without the framework.
    refuse_unrunnable(g, install_cmd, venv);
    py::list pins = removed_pins(installed_pkgs);
    py::object restore_cmd = restore_command(self, pins);
    if (has_installed) refuse_unrunnable(g, restore_cmd, venv);
    // From the start of the uninstall an interrupt leaves the environment to be put back;
    // a failure does once the uninstall is done (one that fails part-way is not undone).
    bool removed = false;
    try {
        if (has_installed) {
            tamsu::log(g, tamsu::kWarning, "Uninstalling existing packages...");
            py::list names;
            for (auto item : installed_pkgs) names.append(tamsu::shell::quote(py::str(item.first)));
            py::object cmd = add(self.attr("PIP_UNINSTALL_CMD"), tamsu::join(kSpace, names));
            self.attr("_execute_cmd")(cmd, venv);
            removed = true;
            tamsu::log(g, tamsu::kWarning, "Installing new packages...");
        }
        self.attr("_execute_cmd")(install_cmd, venv);
    } catch (py::error_already_set& error) {
        const bool interrupted = error.matches(PyExc_KeyboardInterrupt);
        if (!has_installed || !(interrupted || (removed && error.matches(PyExc_Exception)))) {
            throw;
        }
        restore_removed(self, g, pins, restore_cmd, venv, interrupted);
        throw;
    }

    if (has_installed) tamsu::log(g, tamsu::kInfo, "\nDone! Enjoy!");
    return py::none();
}

}  // namespace update
