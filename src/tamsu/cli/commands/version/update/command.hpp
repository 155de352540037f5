// Pieces of tamsu.cli.commands.version.update shared between its source files.
#pragma once

#include "pyhelpers.hpp"

namespace update {

namespace py = pybind11;

using tamsu::add;
using tamsu::contains;
using tamsu::less_than;
using tamsu::not_equal;
using tamsu::truthy;

// The ValueError of _execute_cmd for a command line holding one of the
// characters of ILLEGAL_CMD_CHARACTERS.
void refuse_illegal_characters(const py::dict& g, const py::handle& command);

// VersionUpdateCommand.run: plan, confirm, uninstall, install.
py::object run(const py::dict& g, const tamsu::Bound& a);

}  // namespace update
