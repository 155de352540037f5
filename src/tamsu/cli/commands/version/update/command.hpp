// What the update module's two source files share: the runner's checks and command line, and
// the arguments and body of VersionUpdateCommand.run.
#pragma once

#include "pyhelpers.hpp"

namespace update {

namespace py = pybind11;

// The ValueError of _execute_cmd for a command line holding one of the characters of
// ILLEGAL_CMD_CHARACTERS.
void refuse_illegal_characters(const py::dict& g, py::handle command);

// The line that _execute_cmd hands to the runner: `command` itself, or, when a virtual
// environment `venv` is given, the wrapper that first activates the environment's
// bin/activate (its path joined with the module's `os`).
py::object command_line(const py::dict& g, py::handle command, py::handle venv);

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
