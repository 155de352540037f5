// check_yaml: platform values of a testbed file's groups and devices.
#include <optional>

#include "command.hpp"
#include "support.hpp"

namespace abstract {

namespace {

// Parses the file with the host's loader, else with PyYAML's safe loader.
// nullopt when the file cannot be opened or neither loader can parse it.
std::optional<py::object> load_testbed(const py::dict& g, const py::object& file_path) {
    try {
        py::object file = builtin(g, "open")(file_path, "r");
        py::object data;
        try {
            try {
                data = g["Loader"]().attr("load")(file);
            } catch (py::error_already_set& error) {
                if (!error.matches(PyExc_Exception)) throw;
                // The host loader may have consumed part of the stream before failing.
                file.attr("seek")(0);
                data =
                    g["yaml"].attr("load")(file, py::arg("Loader") = g["yaml"].attr("SafeLoader"));
            }
        } catch (...) {
            file.attr("close")();
            throw;
        }
        file.attr("close")();
        return data;
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) throw;
        return std::nullopt;
    }
}

py::object platform_suggestion(const py::object& suggestion) {
    if (PyList_Check(suggestion.ptr())) return py::str(" or ").attr("join")(suggestion);
    return suggestion;
}

void check_groups(const py::dict& g, const py::object& data, py::list& problems) {
    py::object groups = data.attr("get")("groups", py::dict());
    if (!PyDict_Check(groups.ptr())) return;
    for (py::handle entry : groups.attr("items")()) {
        py::object name = item(entry, 0);
        py::object platforms = item(entry, 1).attr("get")("platforms", py::list());
        if (!PyList_Check(platforms.ptr())) continue;
        for (py::handle platform : platforms) {
            py::object tokens = g["compute_tokens"](platform);
            if (contains(tokens, "platform")) {
                py::object suggestion = tokens["platform"];
                if (!not_equal(suggestion, platform)) continue;
                problems.append(
                    concat({py::str("    groups."), fmt(name), py::str(".platforms: "),
                            fmt(platform), py::str(" -> "), fmt(platform_suggestion(suggestion))}));
            } else if (contains(tokens, "unknown")) {
                problems.append(
                    concat({py::str("    groups."), fmt(name), py::str(".platforms: Ensure "),
                            fmt(platform), py::str(" is a valid platform")}));
            }
        }
    }
}

// The candidates that the known-values table lists under the device's os.
py::str known_for_os(const py::dict& g, const py::object& candidates, const py::object& os_) {
    py::list kept;
    for (py::handle candidate : candidates) {
        if (contains(g["TOKEN_HIERARCHY"].attr("get")(os_, py::dict()), candidate)) {
            kept.append(candidate);
        }
    }
    return py::str(" or ").attr("join")(kept);
}

void check_device(const py::dict& g, const py::object& name, const py::object& device,
                  py::list& problems) {
    py::object os_ = device.attr("get")("os", "unknown_os");
    py::object platform = device.attr("get")("platform");
    if (!truthy(platform)) return;
    py::object tokens = g["compute_tokens"](platform);
    py::str prefix = concat({py::str("    devices."), fmt(name)});

    if (contains(tokens, "platform") && not_equal(tokens["platform"], platform)) {
        py::object suggestion = tokens["platform"];
        if (PyList_Check(suggestion.ptr())) suggestion = known_for_os(g, suggestion, os_);
        if (truthy(suggestion)) {
            problems.append(concat(
                {prefix, py::str(".platform: "), fmt(platform), py::str(" -> "), fmt(suggestion)}));
        } else {
            py::dict unknown;
            unknown["unknown"] = platform;
            tokens = unknown;
        }
    }
    if (contains(tokens, "model")) {
        py::object model = device.attr("get")("model");
        if (truthy(model)) {
            problems.append(concat(
                {prefix, py::str(".model: "), fmt(model), py::str(" -> "), fmt(tokens["model"])}));
        } else {
            problems.append(concat({prefix, py::str(".model: "), fmt(tokens["model"])}));
        }
    }
    if (contains(tokens, "submodel")) {
        problems.append(concat({prefix, py::str(".model: "), fmt(tokens["submodel"])}));
    }
    if (contains(tokens, "pid")) {
        problems.append(concat({prefix, py::str(".pid: "), fmt(tokens["pid"])}));
    }
    if (contains(tokens, "unknown")) {
        problems.append(concat({prefix, py::str(".platform: Ensure "), fmt(tokens["unknown"]),
                                py::str(" is a valid "), fmt(os_), py::str(" platform")}));
    }
}

void check_devices(const py::dict& g, const py::object& data, py::list& problems) {
    py::object devices = data.attr("get")("devices", py::dict());
    if (!PyDict_Check(devices.ptr())) return;
    for (py::handle entry : devices.attr("items")()) {
        py::object device = item(entry, 1);
        if (!PyDict_Check(device.ptr())) continue;
        check_device(g, item(entry, 0), device, problems);
    }
}

py::object check_yaml(const py::dict& g, const tamsu::Bound& b) {
    const py::object& file_path = b[1];
    const py::object& msg_queue = b[2];
    py::list problems;

    std::optional<py::object> loaded = load_testbed(g, file_path);
    if (!loaded) {
        msg_queue.attr("put")(file_path + py::str(": Could not load yaml file"));
        return py::none();
    }
    py::object data = *loaded;
    if (!PyDict_Check(data.ptr())) data = py::dict();

    check_groups(g, data, problems);
    check_devices(g, data, problems);

    if (py::len(problems) == 0) return py::none();
    msg_queue.attr("put")(file_path + py::str(":\n") + py::str("\n").attr("join")(problems) +
                          py::str("\n"));
    return py::none();
}

}  // namespace

py::object make_check_yaml(const py::dict& globals) {
    return tamsu::make_function(
        tamsu::method_info(globals, kCommandClass, "check_yaml"),
        tamsu::Signature{{{"self"}, {"file_path"}, {"msg_queue"}}},
        [globals](const tamsu::Bound& b) { return check_yaml(globals, b); });
}

}  // namespace abstract
