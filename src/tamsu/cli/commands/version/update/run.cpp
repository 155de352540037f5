// VersionUpdateCommand.run: work out the target release, list what the environment holds, look
// up the versions to install, show the plan, ask, then uninstall and install with pip3, putting
// the removed packages back when the install fails or the change is interrupted.
#include <optional>
#include <string>
#include <utility>

#include "../shell_words.hpp"
#include "command.hpp"
#include "names.hpp"

namespace update {

namespace {

const char* const kListCmd = "pip3 list --disable-pip-version-check --format json";

// Linux refuses to start a program with one argument string longer than MAX_ARG_STRLEN, 32
// pages of 4 KiB, the terminating NUL included (larger pages only raise it). The runner hands
// the whole command line to the shell as one argument, so this bounds the line.
constexpr Py_ssize_t kMaxArgumentBytes = 131072;
// How much of an over-long command line its error message shows.
constexpr Py_ssize_t kShownPrefix = 80;

// Read or written per package
const tamsu::Id kOrlo{"orlo"};
const tamsu::Id kTamsu{"tamsu"};
const tamsu::Id kTamsuContrib{"tamsu.contrib"};
const tamsu::Id kPinSeparator{"=="};
const tamsu::Id kLatestOpen{"latest ("};
const tamsu::Id kClose{")"};
const tamsu::Id kSpace{" "};

// The logging level of what stops the update
const tamsu::Id kCritical{"critical"};

// One requirement: name==version, each part formatted as str.format formats "{}".
py::str pin(py::handle name, py::handle version) {
    return tamsu::concat({tamsu::fmt(name), kPinSeparator, tamsu::fmt(version)});
}

bool all_none(const py::object& mapping) {
    bool none = true;
    tamsu::for_each(tamsu::call_method(mapping, "values"), [&](py::object value) {
        none = value.is_none();
        return none;
    });
    return none;
}

bool any_true(const py::object& mapping) {
    bool found = false;
    tamsu::for_each(tamsu::call_method(mapping, "values"), [&](py::object value) {
        found = tamsu::truthy(value);
        return !found;
    });
    return found;
}

// ---------------------------------------------------------------------------
// Planning: what goes and what comes

// "latest", or the requested release cut back to major.minor.
void normalise_target(const py::dict& g, const py::object& args) {
    if (!tamsu::truthy(tamsu::attr(args, "version"))) tamsu::set_attr(args, "version", kLatest);
    if (!tamsu::not_equal(tamsu::attr(args, "version"), kLatest)) return;
    py::object target =
        tamsu::call(tamsu::global(g, tamsu::kVersionClass), {tamsu::attr(args, "version")});
    tamsu::set_attr(args, "version", target);
    if (tamsu::truthy(tamsu::attr(target, "micro")) || tamsu::truthy(tamsu::attr(target, "pre")) ||
        tamsu::truthy(tamsu::attr(target, "dev")) || tamsu::truthy(tamsu::attr(target, "post"))) {
        py::object release =
            tamsu::format("{}.{}", {tamsu::attr(target, "major"), tamsu::attr(target, "minor")});
        py::object cut = tamsu::call(tamsu::global(g, tamsu::kVersionClass), {release});
        tamsu::set_attr(args, "version", cut);
        tamsu::log(g, tamsu::kWarning, [&] {
            return tamsu::format(
                "You provided a version that may not be available for all packages.\nVersion {} "
                "will be used instead\n",
                {tamsu::to_str(cut)});
        });
    }
}

// Every record of `pip3 list`, then those of the framework.
py::dict framework_packages(const py::dict& g, const py::object& self, const py::object& venv,
                            const py::object& env) {
    py::object output = tamsu::call_kw(tamsu::attr(self, kExecuteCmd), {},
                                       {{"cmd", py::str(kListCmd)}, {"venv", venv}, {"env", env}});
    py::dict all_pkgs;
    tamsu::for_each(tamsu::call_method(tamsu::global(g, kJson), "loads", {output}),
                    [&](py::object record) {
                        tamsu::set_item(all_pkgs, tamsu::get_item(record, tamsu::kName), record);
                    });
    py::dict installed_pkgs;
    tamsu::for_each_dict_item(all_pkgs, [&](py::object name, py::object record) {
        if (tamsu::truthy(tamsu::call_method(self, kIsTamsuPackage, {name}))) {
            tamsu::set_item(installed_pkgs, name, record);
        }
    });
    return installed_pkgs;
}

// Internal and external packages side by side point to a broken environment.
void check_consistency(const py::dict& g, const py::dict& installed_pkgs) {
    bool orlo_installed = false;
    bool tamsu_installed = false;
    tamsu::for_each_dict_item(installed_pkgs, [&](py::object name, py::object) {
        if (tamsu::truthy(tamsu::call_method(name, tamsu::kStartswith, {kOrlo})))
            orlo_installed = true;
        if (tamsu::not_equal(name, kTamsuContrib) &&
            tamsu::truthy(tamsu::call_method(name, tamsu::kStartswith, {kTamsu}))) {
            tamsu_installed = true;
        }
    });
    if (orlo_installed && tamsu_installed) {
        tamsu::log(g, tamsu::kWarning, "Inconsistencies detected in this environment!");
        tamsu::log(g, tamsu::kWarning,
                   "Both orlo (internal) and tamsu (external) packages are present. ");
    }
}

// The names to look up: the required packages, then the optional ones (in a virtual
// environment all of them, else those the environment holds).
py::list packages_to_check(const py::dict& g, const py::object& self, const py::object& venv,
                           const py::dict& installed_pkgs) {
    py::list names = tamsu::to_list(tamsu::attr(self, kRequiredPackages));
    const bool everything = tamsu::truthy(venv);
    tamsu::for_each(tamsu::attr(self, kOptionalPackages), [&](py::object name) {
        if (everything || tamsu::contains(installed_pkgs, name)) tamsu::append(names, name);
    });
    if (!everything) {
        tamsu::log(g, tamsu::kInfo, "\nFetching package list... (it may take some time)");
    }
    return names;
}

// The latest map of a requested release; when no package has it, the releases the index
// offers for the distribution are logged and the process asked to end (status 0).
py::object requested_versions(const py::dict& g, const py::object& self, const py::object& args,
                              const py::object& vantor, const py::list& names,
                              const py::object& venv) {
    py::object latest_map = tamsu::call_kw(tamsu::attr(vantor, tamsu::kGetLatestVersion), {names},
                                           {{"version", tamsu::attr(args, "version")},
                                            {"pre", tamsu::attr(args, "pre")},
                                            {"venv", venv}});
    if (all_none(latest_map)) {
        py::list distro;
        tamsu::append(distro, tamsu::attr(self, kTamsuDistroName));
        py::object available_pkgs =
            tamsu::call_kw(tamsu::attr(vantor, tamsu::kGetAllAvailableVersions), {distro},
                           {{"pre", tamsu::attr(args, "pre")}, {"venv", venv}});
        py::object listed = tamsu::get(available_pkgs, tamsu::attr(self, kTamsuDistroName));
        py::object versions =
            listed.is_none() ? py::str("") : tamsu::join(tamsu::kCommaBlank, listed);
        tamsu::log(g, kCritical, [&] {
            return tamsu::format(
                "Provided version does not exist or is not available: {}\nAvailable versions: {}",
                {tamsu::shell::text_of(tamsu::attr(args, "version")), versions});
        });
        tamsu::call_method(tamsu::global(g, tamsu::kSys), "exit", {py::int_(0)});
    }
    return latest_map;
}

// The latest map of the newest releases. Nothing found at all means the index could not be
// asked: uninstalling now would leave the environment without the framework. An empty version
// text pins nothing either.
py::object newest_versions(const py::dict& g, const py::object& args, const py::object& vantor,
                           const py::list& names, const py::object& venv) {
    py::object latest_map = tamsu::call_kw(tamsu::attr(vantor, tamsu::kGetLatestVersion), {names},
                                           {{"pre", tamsu::attr(args, "pre")}, {"venv", venv}});
    if (!any_true(latest_map)) {
        tamsu::log(g, kCritical,
                   "No version found for any package; the package index may be unreachable");
        tamsu::call_method(tamsu::global(g, tamsu::kSys), "exit", {py::int_(1)});
    }
    return latest_map;
}

// The table of what comes, for the packages with a version: name -> {"version": the version},
// read "latest (<version>)" for the newest releases.
py::dict update_table(const py::object& latest_map, bool requested) {
    py::dict pkg_versions;
    tamsu::for_each_item(latest_map, [&](py::object name, py::object version) {
        if (!tamsu::truthy(version)) return;
        py::dict entry;
        tamsu::set_item(
            entry, kVersionKey,
            requested ? version : tamsu::concat({kLatestOpen, tamsu::fmt(version), kClose}));
        tamsu::set_item(pkg_versions, name, entry);
    });
    return pkg_versions;
}

// The pip3 that the commands start is the running interpreter's own; without one, nothing may
// be changed, least of all through another environment's pip.
void require_own_pip(const py::dict& g) {
    py::object find_spec = tamsu::import_from(g, "importlib.util", "find_spec");
    if (!tamsu::call(find_spec, {py::str("pip")}).is_none()) return;
    py::str python = tamsu::shell::quote(
        tamsu::shell::text_of(tamsu::attr(tamsu::global(g, tamsu::kSys), "executable")));
    tamsu::log(g, kCritical, [&] {
        return tamsu::format("The Python that runs tamsu has no pip; add it with: {} -m ensurepip",
                             {python});
    });
    tamsu::call_method(tamsu::global(g, tamsu::kSys), "exit", {py::int_(1)});
}

// What the change removes and installs.
struct Plan {
    py::object venv;        // the virtual environment, or a false value
    py::dict installed;     // the framework's packages the environment holds: name -> record
    py::object latest_map;  // name -> the version to install, or a false value
    bool has_installed = false;
};

// Steps that change nothing in the environment: the target, the packages the environment
// holds and the versions to install, with both tables shown when there is something to remove.
Plan make_plan(const py::dict& g, const RunArgs& a) {
    Plan plan;
    normalise_target(g, a.args);
    plan.venv = tamsu::attr_or_none(a.args, "location");
    py::object env =
        tamsu::call_method(tamsu::attr(tamsu::global(g, tamsu::kOs), "environ"), "copy");
    if (tamsu::truthy(a.proxy)) {
        tamsu::call_method(env, "update", {tamsu::attr(a.self, kProxies)});
    }
    if (!tamsu::truthy(plan.venv)) {
        require_own_pip(g);
        tamsu::log(g, tamsu::kInfo, "Checking your current environment...");
    }

    plan.installed = framework_packages(g, a.self, plan.venv, env);
    check_consistency(g, plan.installed);
    plan.has_installed = tamsu::truthy(plan.installed);
    if (plan.has_installed) {
        tamsu::log(g, tamsu::kInfo, "\n\nThe following packages will be removed:");
        tamsu::call_method(a.self, kPrintPkgVersions, {plan.installed});
    }

    py::list names = packages_to_check(g, a.self, plan.venv, plan.installed);
    py::object vantor = tamsu::attr(a.self, kVantorVersionsAttr);
    const bool requested = tamsu::not_equal(tamsu::attr(a.args, "version"), kLatest);
    plan.latest_map = requested ? requested_versions(g, a.self, a.args, vantor, names, plan.venv)
                                : newest_versions(g, a.args, vantor, names, plan.venv);
    py::dict pkg_versions = update_table(plan.latest_map, requested);
    if (plan.has_installed) {
        tamsu::log(g, tamsu::kInfo, "\n... and updated with:");
        tamsu::call_method(a.self, kPrintPkgVersions, {pkg_versions});
    }
    return plan;
}

// ---------------------------------------------------------------------------
// Confirmation

// Asks before anything changes, unless the command or its arguments say not to; a no ends the
// process (status 0).
void confirm(const py::dict& g, const RunArgs& a) {
    if (!tamsu::truthy(tamsu::attr(a.self, kAskConfirmation)) ||
        tamsu::truthy(tamsu::attr(a.args, "yes"))) {
        return;
    }
    py::object answer = tamsu::call_kw(tamsu::attr(tamsu::global(g, kUtils), "yes_or_no"),
                                       {py::str("Are you sure you want to continue")},
                                       {{"default", py::str("no")}});
    if (!tamsu::truthy(answer)) {
        tamsu::log(g, kCritical, "\nBye.");
        tamsu::call_method(tamsu::global(g, tamsu::kSys), "exit", {py::int_(0)});
    }
}

// ---------------------------------------------------------------------------
// The change: uninstall, install, and the restore of what was removed

// The requirements, each one quoted so that it stays one literal word for the shell, whatever
// it holds.
py::list quoted_requirements(const py::list& requirements) {
    py::list quoted;
    tamsu::for_each(requirements, [&](py::object item) {
        tamsu::append(quoted, tamsu::shell::single_quoted(tamsu::to_str(item)));
    });
    return quoted;
}

// The requirement of one package for an old release.
py::str legacy_pin(py::handle name, const py::object& latest_map, const py::object& target) {
    py::object version = tamsu::get(latest_map, name);
    if (version.is_none()) version = tamsu::to_str(target);
    return pin(name, version);
}

// The install's requirements, each one quoted for the shell.
py::list requirements(const py::dict& g, const RunArgs& a, const py::object& latest_map) {
    py::list pkgs;
    py::object target = tamsu::attr(a.args, "version");
    if (tamsu::is_instance(target, tamsu::global(g, tamsu::kVersionClass)) &&
        tamsu::less_than(target, tamsu::global(g, kBracketBug))) {
        tamsu::for_each(tamsu::global(g, kOldPackages), [&](py::object name) {
            tamsu::append(pkgs, legacy_pin(name, latest_map, target));
        });
        py::str distro = legacy_pin(tamsu::attr(a.self, kTamsuDistroName), latest_map, target);
        if (PyList_Insert(pkgs.ptr(), 0, distro.ptr()) < 0) throw py::error_already_set();
        tamsu::append(pkgs, tamsu::format("lintor=={}", {tamsu::to_str(target)}));
    } else {
        tamsu::for_each_item(latest_map, [&](py::object name, py::object version) {
            if (tamsu::truthy(version)) tamsu::append(pkgs, pin(name, version));
        });
    }
    if (tamsu::truthy(a.extra_requirements)) {
        tamsu::for_each(a.extra_requirements, [&](py::object item) { tamsu::append(pkgs, item); });
    }
    return quoted_requirements(pkgs);
}

// Refuses, before anything is removed, a command line that could not run: one the runner
// refuses, one holding a NUL (no argument of a program can), and one longer than the system
// takes for one argument, measured in the bytes the line is passed with. A text that the
// file-system encoding cannot express fails here as well, with the encoder's error.
void refuse_unrunnable(const py::dict& g, const py::object& cmd, const py::object& venv) {
    refuse_illegal_characters(g, cmd);
    py::str nul(std::string(1, '\0'));
    if (tamsu::contains(cmd, nul)) {
        tamsu::raise(PyExc_ValueError,
                     tamsu::format("Null character (\\x00) in command \"{}\"",
                                   {tamsu::call_method(cmd, "replace", {nul, py::str("\\x00")})}));
    }
    py::str line = tamsu::shell::text_of(tamsu::shell::command_line(g, cmd, venv));
    const Py_ssize_t size =
        tamsu::length(tamsu::call_method(tamsu::global(g, tamsu::kOs), "fsencode", {line}));
    if (size >= kMaxArgumentBytes) {
        py::slice shown(0, kShownPrefix, 1);
        tamsu::raise(PyExc_ValueError,
                     tamsu::format("Command too long to run: {} bytes, while the system accepts at "
                                   "most {} bytes in one "
                                   "argument; the command begins \"{}...\"",
                                   {py::int_(size), py::int_(kMaxArgumentBytes - 1),
                                    tamsu::get_item(line, shown)}));
    }
}

// The removed packages pinned at the versions their records showed, in the order pip listed
// them.
py::list removed_pins(const py::dict& installed_pkgs) {
    py::list pins;
    tamsu::for_each_dict_item(installed_pkgs, [&](py::object name, py::object record) {
        tamsu::append(pins, pin(name, tamsu::get_item(record, kVersionKey)));
    });
    return pins;
}

py::object restore_command(const py::object& self, const py::list& pins) {
    return tamsu::add(tamsu::attr(self, kPipInstallCmd),
                      tamsu::join(kSpace, quoted_requirements(pins)));
}

// The restore line as a user can run it in any shell: the pip of the environment's own
// interpreter, named by absolute path, in place of the bare program word, which there would find
// whatever pip comes first on the user's PATH.
py::str by_hand_line(const py::dict& g, const py::object& restore_cmd, const py::object& venv) {
    py::object python;
    if (tamsu::truthy(venv)) {
        py::object path = tamsu::attr(tamsu::global(g, tamsu::kOs), "path");
        py::object joined =
            tamsu::call_method(path, "join", {venv, py::str("bin"), py::str("python")});
        python = tamsu::call_method(path, "abspath", {joined});
    } else {
        python = tamsu::attr(tamsu::global(g, tamsu::kSys), "executable");
    }
    py::object parts = tamsu::call_method(restore_cmd, "partition", {py::str(" ")});
    return tamsu::concat({tamsu::shell::quote(tamsu::shell::text_of(python)), py::str(" -m pip "),
                          tamsu::get_item(parts, 2)});
}

// Whether an interrupt raised by the runner came while its line ran to its end all the same:
// the runner gives it the line's exit status as `returncode`.
bool ran_to_its_end(const py::error_already_set& interrupt) {
    py::object status = tamsu::attr_or_none(interrupt.value(), "returncode");
    return !status.is_none() && tamsu::equal(status, py::int_(0));
}

// Runs the restore line after a failed or interrupted change. A failure of its own, or a
// further interrupt that stopped it, is logged with the line to run by hand; the caller raises
// the change's error either way (an interrupt or exit request raised here goes out instead).
void restore_removed(const py::dict& g, const py::object& self, const py::list& pins,
                     const py::object& restore_cmd, const py::object& venv, bool interrupted) {
    std::optional<py::error_already_set> failure = tamsu::caught(PyExc_BaseException, [&] {
        tamsu::log(g, kCritical, [&] {
            return tamsu::format(
                "{}; reinstalling the removed packages: {}",
                {py::str(interrupted ? "Interrupted" : "Installing new packages failed"),
                 tamsu::join(tamsu::kCommaBlank, pins)});
        });
        tamsu::call(tamsu::attr(self, kExecuteCmd), {restore_cmd, venv});
    });
    const bool stopped = failure && !failure->matches(PyExc_Exception);
    if (!failure || (stopped && ran_to_its_end(*failure))) {
        tamsu::log(g, tamsu::kWarning,
                   "The removed packages are installed again at their previous versions.");
        if (stopped) throw std::move(*failure);
        return;
    }
    tamsu::log(g, kCritical, [&] {
        py::object reason = stopped
                                ? py::str("Reinstalling the removed packages was interrupted.")
                                : tamsu::format("Reinstalling the removed packages failed too: {}",
                                                {tamsu::to_str(failure->value())});
        return tamsu::format("{}\nTo restore them, run this command by hand:\n{}",
                             {reason, by_hand_line(g, restore_cmd, venv)});
    });
    if (stopped) throw std::move(*failure);
}

// Uninstalls the framework's packages and installs the requirements. Both the install line and
// the line that would put the removed packages back must be able to run before anything is
// removed, so that the environment never ends up without the framework. From the start of the
// uninstall an interrupt leaves the environment to be put back; a failure does once the
// uninstall is done (one that fails part-way is not undone).
void change(const py::dict& g, const RunArgs& a, const Plan& plan) {
    py::list pkgs = requirements(g, a, plan.latest_map);
    py::object install_cmd =
        tamsu::add(tamsu::attr(a.self, kPipInstallCmd), tamsu::join(kSpace, pkgs));
    refuse_unrunnable(g, install_cmd, plan.venv);
    py::list pins = removed_pins(plan.installed);
    py::object restore_cmd = restore_command(a.self, pins);
    if (plan.has_installed) refuse_unrunnable(g, restore_cmd, plan.venv);

    bool removed = false;
    std::optional<py::error_already_set> failure = tamsu::caught(PyExc_BaseException, [&] {
        if (plan.has_installed) {
            tamsu::log(g, tamsu::kWarning, "Uninstalling existing packages...");
            py::list names;
            tamsu::for_each_dict_item(plan.installed, [&](py::object name, py::object) {
                tamsu::append(names, tamsu::shell::quote(tamsu::to_str(name)));
            });
            py::object uninstall_cmd =
                tamsu::add(tamsu::attr(a.self, kPipUninstallCmd), tamsu::join(kSpace, names));
            tamsu::call(tamsu::attr(a.self, kExecuteCmd), {uninstall_cmd, plan.venv});
            removed = true;
            tamsu::log(g, tamsu::kWarning, "Installing new packages...");
        }
        tamsu::call(tamsu::attr(a.self, kExecuteCmd), {install_cmd, plan.venv});
    });
    if (failure) {
        const bool interrupted = failure->matches(PyExc_KeyboardInterrupt);
        if (plan.has_installed && (interrupted || (removed && failure->matches(PyExc_Exception)))) {
            restore_removed(g, a.self, pins, restore_cmd, plan.venv, interrupted);
        }
        throw std::move(*failure);
    }
    if (plan.has_installed) tamsu::log(g, tamsu::kInfo, "\nDone! Enjoy!");
}

}  // namespace

py::object run(const tamsu::Bound& b) {
    const RunArgs a(b);
    const py::dict& g = b.globals();
    Plan plan = make_plan(g, a);
    confirm(g, a);
    change(g, a, plan);
    return py::none();
}

}  // namespace update
