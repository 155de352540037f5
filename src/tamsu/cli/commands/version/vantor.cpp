// tamsu.cli.commands.version.vantor: the versions that the package index offers for a list of
// distribution packages, one `pip index versions` query per package, each from a thread of its
// own.
#include <optional>
#include <string>
#include <utility>

#include "lookups.hpp"
#include "pyhelpers.hpp"
#include "shell_words.hpp"

namespace {

namespace py = pybind11;

// Module globals that the functions read (besides the shared tamsu::kOs, tamsu::kVersionClass and
// tamsu::kLogger)
const tamsu::Id kSubprocess{"subprocess"};

// Names used per package
const tamsu::Id kPopen{"Popen"};
const tamsu::Id kPipe{"PIPE"};
const tamsu::Id kCommunicate{"communicate"};
const tamsu::Id kSplitlines{"splitlines"};
const tamsu::Id kDecode{"decode"};
const tamsu::Id kMatch{"match"};
const tamsu::Id kSplit{"split"};
const tamsu::Id kShell{"shell"};
const tamsu::Id kStdout{"stdout"};
const tamsu::Id kStderr{"stderr"};
const tamsu::Id kPypiCmd{"PYPI_CMD"};
const tamsu::Id kCmdOutputPattern{"CMD_OUTPUT_PATTERN"};
const tamsu::Id kProcessPackage{"_process_package"};
const tamsu::Id kVersions{"versions"};
const tamsu::Id kPreOption{" --pre"};
const tamsu::Id kNoMatch{"No matching distribution found for "};

// `listed` belongs to the release `wanted` when it begins with it and does not go on with a
// digit there: 23.1 takes 23.1.2 and 23.1rc1, but 23.10 is another release.
bool same_release(const py::object& listed, const py::object& wanted) {
    if (!tamsu::truthy(tamsu::call_method(listed, tamsu::kStartswith, {wanted}))) return false;
    const Py_ssize_t n = tamsu::length(wanted);
    const Py_ssize_t length = tamsu::length(listed);
    if (length == n) return true;
    const Py_UCS4 next = PyUnicode_ReadChar(listed.ptr(), n);
    if (next == static_cast<Py_UCS4>(-1) && PyErr_Occurred()) throw py::error_already_set();
    return !Py_UNICODE_ISDIGIT(next);
}

// The arguments of _process_package(cls, package_name, command, store=None, venv=None).
struct ProcessArgs {
    static tamsu::Signature signature() {
        return {
            {{"cls"}, {"package_name"}, {"command"}, {"store", py::none()}, {"venv", py::none()}}};
    }
    explicit ProcessArgs(const tamsu::Bound& b)
        : cls(b[0]), package_name(b[1]), command(b[2]), store(b[3]), venv(b[4]) {}

    const py::object& cls;
    const py::object& package_name;
    const py::object& command;  // the query's shell line
    const py::object& store;    // the dict the versions go to, or None for a new one
    const py::object& venv;
};

// Runs one query and stores the versions of the first output line that announces them, or None.
py::object process_package(const tamsu::Bound& b) {
    const ProcessArgs a(b);
    const py::dict& g = b.globals();
    py::object line = tamsu::shell::command_line(g, a.command, a.venv);

    py::object subprocess = tamsu::global(g, kSubprocess);
    py::object popen = tamsu::attr(subprocess, kPopen);
    py::object proc = tamsu::call_kw(popen, {line},
                                     {{&kShell, Py_True},
                                      {&kStdout, tamsu::attr(subprocess, kPipe)},
                                      {&kStderr, tamsu::attr(subprocess, kPipe)}});
    const version::RunningQuery running(a.store, proc);
    py::object outputs = tamsu::call_method(proc, kCommunicate);
    py::object stdout_data = tamsu::get_item(outputs, Py_ssize_t{0});

    py::object versions;
    if (tamsu::truthy(stdout_data)) {
        py::object pattern = tamsu::attr(a.cls, kCmdOutputPattern);
        tamsu::for_each(tamsu::call_method(stdout_data, kSplitlines), [&](py::object output_line) {
            py::object text = tamsu::call_method(output_line, kDecode, {tamsu::kUtf8});
            py::object match = tamsu::call_method(pattern, kMatch, {text});
            if (match.is_none()) return true;
            versions = tamsu::call_method(tamsu::call_method(match, tamsu::kGroup, {kVersions}),
                                          kSplit, {tamsu::kCommaBlank});
            return false;
        });
    }
    py::object store = a.store.is_none() ? py::dict() : a.store;
    if (versions) {
        tamsu::set_item(store, a.package_name, versions);
        return store;
    }
    tamsu::set_item(store, a.package_name, py::none());
    tamsu::log(g, tamsu::kDebug,
               [&] { return tamsu::concat({kNoMatch, tamsu::shell::text_of(a.package_name)}); });
    return store;
}

// The arguments of get_all_available_versions(cls, packages, pre=False, venv=None).
struct AllVersionsArgs {
    static tamsu::Signature signature() {
        return {{{"cls"}, {"packages"}, {"pre", py::bool_(false)}, {"venv", py::none()}}};
    }
    explicit AllVersionsArgs(const tamsu::Bound& b)
        : cls(b[0]), packages(b[1]), pre(b[2]), venv(b[3]) {}

    const py::object& cls;
    const py::object& packages;
    const py::object& pre;
    const py::object& venv;
};

// One query thread per package, all started before any is joined. An interrupt while they run
// is passed on to every query's processes, and goes on once the threads have ended.
py::object all_available_versions(const tamsu::Bound& b) {
    const AllVersionsArgs a(b);
    const py::dict& g = b.globals();
    py::object command = tamsu::attr(a.cls, kPypiCmd);
    if (tamsu::truthy(a.pre)) command = tamsu::add(command, kPreOption);

    py::dict store;
    py::list threads;
    std::optional<py::error_already_set> interrupt = tamsu::caught(PyExc_KeyboardInterrupt, [&] {
        tamsu::for_each(a.packages, [&](py::object name) {
            // The name goes to the shell: quote it so it stays one literal word.
            py::object pkg_request =
                tamsu::percent(command, tamsu::shell::quote(tamsu::to_str(name)));
            py::object thread =
                tamsu::call_kw(tamsu::global(g, tamsu::kThread), {},
                               {{&tamsu::kTarget, tamsu::attr(a.cls, kProcessPackage)},
                                {&tamsu::kArgs, py::make_tuple(name, pkg_request, store, a.venv)}});
            tamsu::append(threads, thread);
            tamsu::call_method(thread, tamsu::kStart);
        });
        tamsu::for_each(threads,
                        [](py::object thread) { tamsu::call_method(thread, tamsu::kJoin); });
    });
    if (interrupt) {
        version::stop_lookup(store, threads);
        throw std::move(*interrupt);
    }
    return store;
}

// The arguments of get_latest_version(cls, packages, version=None, pre=False, venv=None).
struct LatestArgs {
    static tamsu::Signature signature() {
        return {{{"cls"},
                 {"packages"},
                 {"version", py::none()},
                 {"pre", py::bool_(false)},
                 {"venv", py::none()}}};
    }
    explicit LatestArgs(const tamsu::Bound& b)
        : cls(b[0]), packages(b[1]), version(b[2]), pre(b[3]), venv(b[4]) {}

    const py::object& cls;
    const py::object& packages;
    const py::object& version;  // None, a text or a packaging Version
    const py::object& pre;
    const py::object& venv;
};

// Per package the first listed version, or with `version` the first of that release.
py::object latest_version(const tamsu::Bound& b) {
    const LatestArgs a(b);
    const py::dict& g = b.globals();
    py::object package_versions =
        tamsu::call_method(a.cls, tamsu::kGetAllAvailableVersions, {a.packages, a.pre, a.venv});

    py::dict result;
    if (tamsu::truthy(a.version)) {
        py::object wanted = a.version;
        if (tamsu::is_instance(wanted, tamsu::global(g, tamsu::kVersionClass)))
            wanted = tamsu::to_str(wanted);
        tamsu::for_each_item(package_versions, [&](py::object package, py::object versions) {
            tamsu::set_item(result, package, py::none());
            if (!tamsu::truthy(versions)) return;
            tamsu::for_each(versions, [&](py::object listed) {
                if (!same_release(listed, wanted)) return true;
                tamsu::set_item(result, package, listed);
                return false;
            });
        });
        return result;
    }
    // The index lists the newest release first.
    tamsu::for_each_item(package_versions, [&](py::object package, py::object versions) {
        tamsu::set_item(
            result, package,
            tamsu::truthy(versions) ? tamsu::get_item(versions, Py_ssize_t{0}) : py::none());
    });
    return result;
}

const char* const kAllDoc = R"(
        Get all available version of all packages
        Args:
            packages: list of strings containing package names
            pre: Include pre-release and development versions
        Returns:
            dict: package name - version pairs
        )";

const char* const kLatestDoc = R"(
        Get the latest version of all packages
        Args:
            packages (list): list of strings containing package names
            version (str, Version): specific version to search for minor/micro releases
            pre: Include pre-release and development versions
        Returns:
            dict: package name - version pairs
        )";

}  // namespace

TAMSU_MODULE(vantor, m) {
    py::dict g = tamsu::globals_of(m);
    g[tamsu::kRe] = tamsu::import_top(g, "re");
    g[tamsu::kOs] = tamsu::import_top(g, "os");
    g[kSubprocess] = tamsu::import_top(g, "subprocess");
    g[tamsu::kThread] = tamsu::import_from(g, "threading", "Thread");
    g[tamsu::kLogging] = tamsu::import_top(g, "logging");
    g[tamsu::kVersionClass] = tamsu::import_from(g, "packaging.version", "Version");
    g[tamsu::kLogger] = g[tamsu::kLogging].attr("getLogger")(g[tamsu::kModuleName]);

    g[tamsu::kVantorVersions] = tamsu::make_class(
        g, tamsu::kVantorVersions, py::tuple(),
        std::string("\n    Command to check the latest version of a list of packages\n    "),
        {
            {kPypiCmd, py::str("pip index versions %s")},
            {kCmdOutputPattern,
             g[tamsu::kRe].attr("compile")(R"(.*Available versions\: (?P<versions>.*))")},
            tamsu::classmethod(tamsu::method(g, tamsu::kVantorVersions, kProcessPackage,
                                             ProcessArgs::signature(), process_package)),
            tamsu::classmethod(tamsu::method(
                g, tamsu::kVantorVersions, tamsu::kGetAllAvailableVersions,
                AllVersionsArgs::signature(), all_available_versions, std::string(kAllDoc))),
            tamsu::classmethod(tamsu::method(g, tamsu::kVantorVersions, tamsu::kGetLatestVersion,
                                             LatestArgs::signature(), latest_version,
                                             std::string(kLatestDoc))),
        });
}
