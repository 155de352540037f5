// tamsu.cli.commands.version.vantor: the versions that the package index offers
// for a list of distribution packages, one `pip index versions` query per
// package, each from a thread of its own.
#include "pyhelpers.hpp"
#include "shell_words.hpp"

namespace {

namespace py = pybind11;
using tamsu::Bound;
using tamsu::Param;
using tamsu::Signature;

using tamsu::is_instance;
using tamsu::truthy;

// `listed` belongs to the release `wanted` when it begins with it and does not go
// on with a digit there: 23.1 takes 23.1.2 and 23.1rc1, but 23.10 is another release.
bool same_release(const py::object& listed, const py::object& wanted) {
    if (!truthy(listed.attr("startswith")(wanted))) return false;
    const Py_ssize_t n = PyObject_Length(wanted.ptr());
    if (n < 0) throw py::error_already_set();
    if (PyObject_Length(listed.ptr()) == n) return true;
    const Py_UCS4 next = PyUnicode_ReadChar(listed.ptr(), n);
    if (next == static_cast<Py_UCS4>(-1) && PyErr_Occurred()) throw py::error_already_set();
    return !Py_UNICODE_ISDIGIT(next);
}

py::object process_package(const py::dict& g, const Bound& a) {
    const py::object& cls = a[0];
    const py::object& package_name = a[1];
    py::object command = a[2];
    py::object store = a[3];
    const py::object& venv = a[4];

    if (truthy(venv)) {
        py::object path = g["os"].attr("path").attr("join")(venv, "bin/activate");
        command = tamsu::shell::venv_wrapped(py::str(path), py::str(command));
    }

    py::object subprocess = g["subprocess"];
    py::object proc = subprocess.attr("Popen")(command, py::arg("shell") = true,
                                               py::arg("stdout") = subprocess.attr("PIPE"),
                                               py::arg("stderr") = subprocess.attr("PIPE"));
    py::object outputs = proc.attr("communicate")();
    py::object stdout_data = outputs[py::int_(0)];

    if (truthy(stdout_data)) {
        py::object pattern = cls.attr("CMD_OUTPUT_PATTERN");
        for (py::handle line : stdout_data.attr("splitlines")()) {
            py::object text = line.attr("decode")("utf-8");
            py::object match = pattern.attr("match")(text);
            if (!match.is_none()) {
                py::object versions = match.attr("group")("versions").attr("split")(", ");
                if (store.is_none()) store = py::dict();
                store[package_name] = versions;
                return store;
            }
        }
    }
    if (store.is_none()) store = py::dict();
    store[package_name] = py::none();
    tamsu::log(g, "debug",
               py::str("No matching distribution found for {}").format(py::str(package_name)));
    return store;
}

py::object all_available_versions(const py::dict& g, const Bound& a) {
    const py::object& cls = a[0];
    const py::object& packages = a[1];
    const py::object& pre = a[2];
    const py::object& venv = a[3];

    py::object command = cls.attr("PYPI_CMD");
    if (truthy(pre)) {
        PyObject* with_pre = PyNumber_Add(command.ptr(), py::str(" --pre").ptr());
        if (with_pre == nullptr) throw py::error_already_set();
        command = py::reinterpret_steal<py::object>(with_pre);
    }

    py::dict store;
    py::list threads;
    for (py::handle name : packages) {
        // The name goes to the shell: quote it so it stays one literal word.
        py::object quoted = tamsu::shell::quote(py::str(name));
        py::object pkg_request =
            py::reinterpret_steal<py::object>(PyNumber_Remainder(command.ptr(), quoted.ptr()));
        if (!pkg_request) throw py::error_already_set();
        py::object thread =
            g["Thread"](py::arg("target") = cls.attr("_process_package"),
                        py::arg("args") = py::make_tuple(name, pkg_request, store, venv));
        threads.append(thread);
        thread.attr("start")();
    }
    for (py::handle thread : threads) thread.attr("join")();
    return store;
}

py::object latest_version(const py::dict& g, const Bound& a) {
    const py::object& cls = a[0];
    py::object version = a[2];
    py::object package_versions = cls.attr("get_all_available_versions")(a[1], a[3], a[4]);

    py::dict result;
    if (truthy(version)) {
        if (is_instance(version, g["Version"])) version = py::str(version);
        for (py::handle item : package_versions.attr("items")()) {
            py::object package = item[py::int_(0)];
            py::object versions = item[py::int_(1)];
            result[package] = py::none();
            if (!truthy(versions)) continue;
            for (py::handle listed : versions) {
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
    for (py::handle item : package_versions.attr("items")()) {
        py::object versions = item[py::int_(1)];
        result[item[py::int_(0)]] =
            truthy(versions) ? py::object(versions[py::int_(0)]) : py::object(py::none());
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
        [g](const Bound& a) { return process_package(g, a); });
    py::object all_versions = tamsu::make_function(
        tamsu::method_info(g, cls_name, "get_all_available_versions", std::string(kAllDoc)),
        Signature{{{"cls"}, {"packages"}, {"pre", py::bool_(false)}, {"venv", none}}},
        [g](const Bound& a) { return all_available_versions(g, a); });
    py::object latest = tamsu::make_function(
        tamsu::method_info(g, cls_name, "get_latest_version", std::string(kLatestDoc)),
        Signature{
            {{"cls"}, {"packages"}, {"version", none}, {"pre", py::bool_(false)}, {"venv", none}}},
        [g](const Bound& a) { return latest_version(g, a); });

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
