// tamsu.cli.commands.secret: the `secret` command group.
#include "pyhelpers.hpp"

namespace py = pybind11;

namespace {

// Module globals, bound by the module body only
const tamsu::Id kSecretCommand{"SecretCommand"};

}  // namespace

TAMSU_MODULE(secret, m) {
    py::dict g = tamsu::globals_of(m);
    // The base class must be bound into the globals first, because the base tuple below reads it
    // from g. It is imported from the module base at relative level 2.
    g[tamsu::kCommandWithSubcommands] =
        tamsu::import_from(g, "base", tamsu::kCommandWithSubcommands.text(), 2);
    g[kSecretCommand] =
        tamsu::make_class(g, kSecretCommand, py::make_tuple(g[tamsu::kCommandWithSubcommands]),
                          std::string(" Command for working with secret strings. "),
                          {
                              {tamsu::kName, py::str("secret")},
                              {tamsu::kHelp, py::str("utilities for working with secret strings.")},
                              {tamsu::kSubcommands, py::list()},
                              {tamsu::kSubcmdsEntrypoint, py::str("tamsu.cli.commands.secret")},
                          });
}
