// check_yaml: the platform values of a testbed file's groups and devices.
#include <optional>

#include "checker_ops.hpp"
#include "checkers.hpp"
#include "command.hpp"

namespace abstract {

namespace {

// Attribute names and keys looked up on the loader and on the parsed document; "unknown_os" is the
// operating system reported for a device that names none.
const tamsu::Id kLoad{"load"};
const tamsu::Id kSeek{"seek"};
const tamsu::Id kSafeLoader{"SafeLoader"};
const tamsu::Id kGroupsKey{"groups"};
const tamsu::Id kPlatformsKey{"platforms"};
const tamsu::Id kDevicesKey{"devices"};
const tamsu::Id kUnknownOs{"unknown_os"};
// Fragments joined into the report lines below. Each group or device line starts with four spaces
// and the dotted path of its key.
const tamsu::Id kCouldNotLoad{": Could not load yaml file"};
const tamsu::Id kGroupPrefix{"    groups."};
const tamsu::Id kGroupPlatforms{".platforms: "};
const tamsu::Id kGroupEnsure{".platforms: Ensure "};
const tamsu::Id kIsValidPlatform{" is a valid platform"};
const tamsu::Id kDevicePrefix{"    devices."};
const tamsu::Id kDevicePlatform{".platform: "};
const tamsu::Id kDeviceModel{".model: "};
const tamsu::Id kDevicePid{".pid: "};
const tamsu::Id kDeviceEnsure{".platform: Ensure "};
const tamsu::Id kPlatformWord{" platform"};

// The document of the file: parsed with the host's loader, else with PyYAML's safe loader
// from the start of the file, inside the block that holds the file open. nullopt when the
// file cannot be opened or read, or neither loader can parse it. Each fallback runs after the
// C++ catch block that took the error has ended (gate.hpp), with the error as the exception
// being handled, as in the except block of the checker's Python.
std::optional<py::object> load_testbed(const py::dict& g, py::handle file_path) {
    py::object data;
    bool ended = false;  // false: the block's __exit__ swallowed an error, leaving data unset
    std::optional<py::error_already_set> unreadable = tamsu::caught(PyExc_Exception, [&] {
        py::object file = tamsu::call(tamsu::global(g, kOpen), {file_path, kReadMode});
        ended = tamsu::with_block(std::move(file), [&](py::handle f) {
            // The first attempt calls the module's loader class with no arguments and passes the
            // open file to its load method.
            std::optional<py::error_already_set> unparsed = tamsu::caught(PyExc_Exception, [&] {
                data = tamsu::call_method(tamsu::call(tamsu::global(g, kLoaderClass)), kLoad, {f});
            });
            // The host loader succeeded, so data is set and the fallback never runs.
            if (!unparsed) return;
            // Marks the caught error as the one being handled while the fallback runs, so an error
            // that the fallback raises carries it as its context.
            tamsu::Handling handling(*unparsed);
            // The host loader may have consumed part of the stream before failing.
            tamsu::call_method(f, kSeek, {py::int_(0)});
            py::object yaml = tamsu::global(g, kYamlModule);
            // This is yaml.load(f, Loader=yaml.SafeLoader). The keyword is the same Id as the
            // global loader-class name.
            data = tamsu::call_kw(tamsu::attr(yaml, kLoad), {f},
                                  {{&kLoaderClass, tamsu::attr(yaml, kSafeLoader)}});
        });
    });
    // Errors from open, from the fallback loader, or from the with block itself all end here as
    // "could not load".
    if (unreadable) return std::nullopt;
    // The block's exit swallowed an error before data was set. Reading data at this point is the
    // Python's unbound-local error, so that same error is raised.
    if (!ended) raise_unbound_local("data");
    return data;
}

// Group lines come from each platform under each group. A missing groups key reads as an empty
// dict. A groups value that is not a dict, or a platforms value that is not a list, yields no
// lines and no error.
void check_groups(const py::dict& g, py::handle data, Lines& problems) {
    py::object groups = tamsu::get(data, kGroupsKey, tamsu::new_dict);
    if (!PyDict_Check(groups.ptr())) return;
    tamsu::for_each_item(groups, [&](const py::object& name, const py::object& group) {
        py::object platforms = tamsu::get(group, kPlatformsKey, tamsu::new_list);
        if (!PyList_Check(platforms.ptr())) return;
        tamsu::for_each(platforms, [&](const py::object& platform) {
            py::object tokens = tamsu::call(tamsu::global(g, kComputeTokens), {platform});
            if (tamsu::contains(tokens, kPlatformKey)) {
                py::object suggestion = tamsu::get_item(tokens, kPlatformKey);
                // A suggestion equal to the platform as written is no finding, and this platform's
                // lambda ends here.
                if (!tamsu::not_equal(suggestion, platform)) return;
                // Several candidate platforms are joined with the or-separator into one suggestion
                // text.
                if (PyList_Check(suggestion.ptr())) {
                    suggestion = tamsu::join(kOrSeparator, suggestion);
                }
                problems.add({kGroupPrefix, tamsu::fmt(name), kGroupPlatforms, tamsu::fmt(platform),
                              kArrow, tamsu::fmt(suggestion)});
            } else if (tamsu::contains(tokens, kUnknownKey)) {
                problems.add({kGroupPrefix, tamsu::fmt(name), kGroupEnsure, tamsu::fmt(platform),
                              kIsValidPlatform});
            }
        });
    });
}

// One device can yield several lines, one for each token key present. A device whose platform is
// missing or falsy yields none.
void check_device(const py::dict& g, py::handle name, py::handle device, Lines& problems) {
    py::object os_ = tamsu::get(device, tamsu::kOs,
                                [] { return py::reinterpret_borrow<py::object>(kUnknownOs); });
    py::object platform = tamsu::get(device, kPlatformKey);
    if (!tamsu::truthy(platform)) return;
    py::object tokens = tamsu::call(tamsu::global(g, kComputeTokens), {platform});

    // A platform suggestion is used only when it differs from the written platform. Model,
    // submodel and pid lines are still checked either way.
    if (tamsu::contains(tokens, kPlatformKey) &&
        tamsu::not_equal(tamsu::get_item(tokens, kPlatformKey), platform)) {
        py::object suggestion = tamsu::get_item(tokens, kPlatformKey);
        if (PyList_Check(suggestion.ptr())) {
            // A list of candidates is first narrowed by known_for_os to those that fit the
            // device's os, then joined.
            suggestion = tamsu::join(kOrSeparator, known_for_os(g, os_, suggestion));
        }
        // If the narrowing leaves nothing, the tokens become just {unknown: platform}. The model,
        // submodel and pid keys are then gone, so only the "Ensure … is a valid … platform" line
        // follows.
        if (tamsu::truthy(suggestion)) {
            problems.add({kDevicePrefix, tamsu::fmt(name), kDevicePlatform, tamsu::fmt(platform),
                          kArrow, tamsu::fmt(suggestion)});
        } else {
            py::dict unknown;
            tamsu::set_item(unknown, kUnknownKey, platform);
            tokens = std::move(unknown);
        }
    }
    if (tamsu::contains(tokens, kModelKey)) {
        py::object model = tamsu::get(device, kModelKey);
        // The line shows "current model -> suggested model" when the device has a truthy model,
        // else only the suggested model.
        if (tamsu::truthy(model)) {
            problems.add({kDevicePrefix, tamsu::fmt(name), kDeviceModel, tamsu::fmt(model), kArrow,
                          tamsu::fmt(tamsu::get_item(tokens, kModelKey))});
        } else {
            problems.add({kDevicePrefix, tamsu::fmt(name), kDeviceModel,
                          tamsu::fmt(tamsu::get_item(tokens, kModelKey))});
        }
    }
    // A submodel suggestion is reported under the same ".model: " label.
    if (tamsu::contains(tokens, kSubmodelKey)) {
        problems.add({kDevicePrefix, tamsu::fmt(name), kDeviceModel,
                      tamsu::fmt(tamsu::get_item(tokens, kSubmodelKey))});
    }
    if (tamsu::contains(tokens, tamsu::kPid)) {
        problems.add({kDevicePrefix, tamsu::fmt(name), kDevicePid,
                      tamsu::fmt(tamsu::get_item(tokens, tamsu::kPid))});
    }
    if (tamsu::contains(tokens, kUnknownKey)) {
        problems.add({kDevicePrefix, tamsu::fmt(name), kDeviceEnsure,
                      tamsu::fmt(tamsu::get_item(tokens, kUnknownKey)), kIsValid, tamsu::fmt(os_),
                      kPlatformWord});
    }
}

// Entries under devices that are not dicts are skipped without a line.
void check_devices(const py::dict& g, py::handle data, Lines& problems) {
    py::object devices = tamsu::get(data, kDevicesKey, tamsu::new_dict);
    if (!PyDict_Check(devices.ptr())) return;
    tamsu::for_each_item(devices, [&](const py::object& name, const py::object& device) {
        if (PyDict_Check(device.ptr())) check_device(g, name, device, problems);
    });
}

// At most one message is put on msg_queue for each call. It is either the could-not-load notice,
// or the file path followed by the header end, every finding and a line break. Nothing is put when
// there are no findings.
py::object check_yaml(const tamsu::Bound& b) {
    const py::dict& g = b.globals();
    const CheckerArgs a(b);

    std::optional<py::object> data = load_testbed(g, a.file_path);
    if (!data) {
        // The notice is file_path + ": Could not load yaml file", built with the path's own
        // addition.
        tamsu::call_method(a.msg_queue, kPut, {tamsu::add(a.file_path, kCouldNotLoad)});
        return py::none();
    }
    // Anything but a mapping reads as an empty one: no finding.
    if (!PyDict_Check(data->ptr())) return py::none();

    Lines problems;
    // Groups are checked before devices, so group lines come first in the message.
    check_groups(g, *data, problems);
    check_devices(g, *data, problems);
    if (problems.empty()) return py::none();
    py::object lines = problems.text();
    py::object advice =
        PyUnicode_CheckExact(a.file_path.ptr())
            ? py::object(tamsu::concat({a.file_path, kHeaderEnd, lines, kLineBreak}))
            : tamsu::add(tamsu::add(tamsu::add(a.file_path, kHeaderEnd), lines), kLineBreak);
    tamsu::call_method(a.msg_queue, kPut, {advice});
    return py::none();
}

}  // namespace

tamsu::ClassAttr make_check_yaml(const py::dict& globals) {
    // Binds check_yaml as the kCheckYaml method of the class named by kCommandClass in these
    // globals, taking CheckerArgs' parameters.
    return tamsu::method(globals, kCommandClass, kCheckYaml, CheckerArgs::signature(), &check_yaml);
}

}  // namespace abstract
