// tamsu.cli.commands.validate: the `validate` command group.
#include "pyhelpers.hpp"

namespace py = pybind11;

TAMSU_MODULE(validate, m) {
    py::dict g = tamsu::globals_of(m);
    g["CommandWithSubcommands"] = tamsu::import_from(g, "base", "CommandWithSubcommands", 2);
    g["ValidateCommand"] = tamsu::make_class(
        g, "ValidateCommand", py::make_tuple(g["CommandWithSubcommands"]), std::nullopt,
        {
            {"name", py::str("validate")},
            {"help", py::str("utilities that help to validate input files")},
            {"SUBCOMMANDS", py::list()},
            {"SUBCMDS_ENTRYPOINT", py::str("tamsu.cli.commands.validate")},
        });
}
