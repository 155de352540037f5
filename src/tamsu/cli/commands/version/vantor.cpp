// tamsu.cli.commands.version.vantor: the versions that the package index offers
// for a list of distribution packages, one `pip index versions` query per
// package, each from a thread of its own.
#include "pyhelpers.hpp"
#include "shell_words.hpp"

namespace {

namespace py = pybind11;
using tamsu::attr;
using tamsu::Bound;
using tamsu::call_method;
using tamsu::get_item;
using tamsu::global;
using tamsu::Id;
using tamsu::kCommaBlank;
using tamsu::kJoin;
using tamsu::Signature;
using tamsu::truthy;

const Id kSubprocess{"subprocess"}, kThread{"Thread"}, kVersion{"Version"};
const Id kPopen{"Popen"}, kPipe{"PIPE"}, kCommunicate{"communicate"}, kSplitlines{"splitlines"},
    kDecode{"decode"}, kMatch{"match"}, kGroup{"group"}, kSplit{"split"}, kStartswith{"startswith"},
    kStart{"start"}, kItems{"items"};
const Id kShell{"shell"}, kStdout{"stdout"}, kStderr{"stderr"}, kTarget{"target"}, kArgs{"args"};
const Id kPypiCmd{"PYPI_CMD"}, kCmdOutputPattern{"CMD_OUTPUT_PATTERN"},
    kProcessPackage{"_process_package"}, kGetAllAvailableVersions{"get_all_available_versions"};
const Id kUtf8{"utf-8"}, kVersions{"versions"}, kPreOption{" --pre"},
    kNoMatch{"No matching distribution found for "};

// `listed` belongs to the release `wanted` when it begins with it and does not go
// on with a digit there: 23.1 takes 23.1.2 and 23.1rc1, but 23.10 is another release.
bool same_release(const py::object& listed, const py::object& wanted) {
    if (!truthy(call_method(listed, kStartswith, {wanted}))) return false;
    const Py_ssize_t n = PyObject_Length(wanted.ptr());
    if (n < 0) throw py::error_already_set();
    const Py_ssize_t length = PyObject_Length(listed.ptr());
    if (length < 0) throw py::error_already_set();
    if (length == n) return true;
    const Py_UCS4 next = PyUnicode_ReadChar(listed.ptr(), n);
    if (next == static_cast<Py_UCS4>(-1) && PyErr_Occurred()) throw py::error_already_set();
    return !Py_UNICODE_ISDIGIT(next);
}

py::object process_package(const Bound& a) {
    const py::dict& g = a.globals();
    const py::object& cls = a[0];
    const py::object& package_name = a[1];
    py::object command = a[2];
    py::object store = a[3];
    const py::object& venv = a[4];

    command = tamsu::shell::run_line(g, command, venv);

    py::object subprocess = global(g, kSubprocess);
    py::object popen = attr(subprocess, kPopen);
    py::object proc = tamsu::call_kw(popen, {command},
                                     {{&kShell, Py_True},
                                      {&kStdout, attr(subprocess, kPipe)},
                                      {&kStderr, attr(subprocess, kPipe)}});
    py::object outputs = call_method(proc, kCommunicate);
    py::object stdout_data = get_item(outputs, Py_ssize_t{0});

    if (truthy(stdout_data)) {
        py::object pattern = attr(cls, kCmdOutputPattern);
        for (py::handle line : py::iter(call_method(stdout_data, kSplitlines))) {
            py::object text = call_method(line, kDecode, {kUtf8});
            py::object match = call_method(pattern, kMatch, {text});
            if (!match.is_none()) {
                py::object versions =
                    call_method(call_method(match, kGroup, {kVersions}), kSplit, {kCommaBlank});
                if (store.is_none()) store = py::dict();
                store[package_name] = versions;
                return store;
            }
        }
    }
    if (store.is_none()) store = py::dict();
    store[package_name] = py::none();
    tamsu::log(g, tamsu::kDebug, tamsu::concat({kNoMatch, py::str(package_name)}));
    return store;
}

py::object all_available_versions(const Bound& a) {
    const py::dict& g = a.globals();
    const py::object& cls = a[0];
    const py::object& packages = a[1];
    const py::object& pre = a[2];
    const py::object& venv = a[3];

    py::object command = attr(cls, kPypiCmd);
    if (truthy(pre)) command = tamsu::add(command, kPreOption);

    py::dict store;
    py::list threads;
    for (py::handle name : py::iter(packages)) {
        // The name goes to the shell: quote it so it stays one literal word.
        py::object quoted = tamsu::shell::quote(py::str(name));
        py::object pkg_request = tamsu::percent(command, quoted);
        py::object thread =
            tamsu::call_kw(global(g, kThread), {},
                           {{&kTarget, attr(cls, kProcessPackage)},
                            {&kArgs, py::make_tuple(name, pkg_request, store, venv)}});
        threads.append(thread);
        call_method(thread, kStart);
    }
    for (py::handle thread : threads) call_method(thread, kJoin);
    return store;
}

py::object latest_version(const Bound& a) {
    const py::dict& g = a.globals();
    const py::object& cls = a[0];
    py::object version = a[2];
    py::object package_versions = call_method(cls, kGetAllAvailableVersions, {a[1], a[3], a[4]});

    py::dict result;
    if (truthy(version)) {
        if (tamsu::is_instance(version, global(g, kVersion))) version = py::str(version);
        for (py::handle item : py::iter(call_method(package_versions, kItems))) {
            py::object package = get_item(item, Py_ssize_t{0});
            py::object versions = get_item(item, Py_ssize_t{1});
            result[package] = py::none();
            if (!truthy(versions)) continue;
            for (py::handle listed : py::iter(versions)) {
                py::object text = py::reinterpret_borrow<py::object>(listed);
                if (same_release(text, version)) {
                    result[package] = text;
                    break;
                }
            }
        }
        return result;
    }
    // The index lists the newest release first.
    for (py::handle item : py::iter(call_method(package_versions, kItems))) {
        py::object versions = get_item(item, Py_ssize_t{1});
        result[get_item(item, Py_ssize_t{0})] =
            truthy(versions) ? get_item(versions, Py_ssize_t{0}) : py::none();
    }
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
    g["re"] = tamsu::import_top(g, "re");
    g["os"] = tamsu::import_top(g, "os");
    g["subprocess"] = tamsu::import_top(g, "subprocess");
    g["Thread"] = tamsu::import_from(g, "threading", "Thread");
    g["logging"] = tamsu::import_top(g, "logging");
    g["Version"] = tamsu::import_from(g, "packaging.version", "Version");
    g["logger"] = g["logging"].attr("getLogger")(g["__name__"]);

    const std::string cls_name = "VantorVersions";
    py::object none = py::none();
    py::object process = tamsu::make_function(
        tamsu::method_info(g, cls_name, "_process_package"),
        Signature{{{"cls"}, {"package_name"}, {"command"}, {"store", none}, {"venv", none}}},
        process_package, g);
    py::object all_versions = tamsu::make_function(
        tamsu::method_info(g, cls_name, "get_all_available_versions", std::string(kAllDoc)),
        Signature{{{"cls"}, {"packages"}, {"pre", py::bool_(false)}, {"venv", none}}},
        all_available_versions, g);
    py::object latest = tamsu::make_function(
        tamsu::method_info(g, cls_name, "get_latest_version", std::string(kLatestDoc)),
        Signature{
            {{"cls"}, {"packages"}, {"version", none}, {"pre", py::bool_(false)}, {"venv", none}}},
        latest_version, g);

    g["VantorVersions"] = tamsu::make_class(
        g, cls_name, py::tuple(),
        std::string("\n    Command to check the latest version of a list of packages\n    "),
        {
            {"PYPI_CMD", py::str("pip index versions %s")},
            {"CMD_OUTPUT_PATTERN",
             g["re"].attr("compile")(R"(.*Available versions\: (?P<versions>.*))")},
            {"_process_package", tamsu::classmethod(process)},
            {"get_all_available_versions", tamsu::classmethod(all_versions)},
            {"get_latest_version", tamsu::classmethod(latest)},
        });
}
