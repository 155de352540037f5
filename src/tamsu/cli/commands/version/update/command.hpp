// What the update module's two source files share: the runner's check of a command line, and
// the arguments and body of VersionUpdateCommand.run.
#pragma once

#include "pyhelpers.hpp"

namespace update {

namespace py = pybind11;

// The ValueError of _execute_cmd for a command line holding one of the characters of
// ILLEGAL_CMD_CHARACTERS.
void refuse_illegal_characters(const py::dict& g, py::handle command);

// The arguments of VersionUpdateCommand.run(self, args, proxy=None, extra_requirements=None).
struct RunArgs {
    static tamsu::Signature signature() {
        return {{{"self"}, {"args"}, {"proxy", py::none()}, {"extra_requirements", py::none()}}};
    }
    explicit RunArgs(const tamsu::Bound& b)
        : self(b[0]), args(b[1]), proxy(b[2]), extra_requirements(b[3]) {}

    const py::object& self;
    const py::object& args;  // the parsed command line: version, yes, pre, location
    const py::object& proxy;
    const py::object& extra_requirements;
};

// VersionUpdateCommand.run: plan, confirm, uninstall, install.
py::object run(const tamsu::Bound& b);

}  // namespace update
