// tamsu.cli.commands.secret: the `secret` command group.
#include "pyhelpers.hpp"

namespace py = pybind11;

TAMSU_MODULE(secret, m) {
    py::dict g = tamsu::globals_of(m);
    g["CommandWithSubcommands"] = tamsu::import_from(g, "base", "CommandWithSubcommands", 2);
    g["SecretCommand"] =
        tamsu::make_class(g, "SecretCommand", py::make_tuple(g["CommandWithSubcommands"]),
                          std::string(" Command for working with secret strings. "),
                          {
                              {"name", py::str("secret")},
                              {"help", py::str("utilities for working with secret strings.")},
                              {"SUBCOMMANDS", py::list()},
                              {"SUBCMDS_ENTRYPOINT", py::str("tamsu.cli.commands.secret")},
                          });
}
