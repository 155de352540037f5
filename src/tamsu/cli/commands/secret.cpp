// tamsu.cli.commands.secret: the `secret` command group.
#include "pyhelpers.hpp"

namespace py = pybind11;

namespace {

// Module globals, bound by the module body only
const tamsu::Id kCommandWithSubcommands{"CommandWithSubcommands"};
const tamsu::Id kSecretCommand{"SecretCommand"};

}  // namespace

TAMSU_MODULE(secret, m) {
    py::dict g = tamsu::globals_of(m);
    g[kCommandWithSubcommands] = tamsu::import_from(g, "base", kCommandWithSubcommands.text(), 2);
    g[kSecretCommand] =
        tamsu::make_class(g, kSecretCommand.text(), py::make_tuple(g[kCommandWithSubcommands]),
                          std::string(" Command for working with secret strings. "),
                          {
                              {"name", py::str("secret")},
                              {"help", py::str("utilities for working with secret strings.")},
                              {"SUBCOMMANDS", py::list()},
                              {"SUBCMDS_ENTRYPOINT", py::str("tamsu.cli.commands.secret")},
                          });
}
