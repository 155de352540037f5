// tamsu.cli.commands.validate: the `validate` command group.
#include "pyhelpers.hpp"

namespace py = pybind11;

namespace {

// Module globals, bound by the module body only
const tamsu::Id kValidateCommand{"ValidateCommand"};

}  // namespace

TAMSU_MODULE(validate, m) {
    py::dict g = tamsu::globals_of(m);
    // The base class is bound into the globals before make_class, which reads it from g for the
    // base tuple.
    g[tamsu::kCommandWithSubcommands] =
        tamsu::import_from(g, "base", tamsu::kCommandWithSubcommands.text(), 2);
    g[kValidateCommand] = tamsu::make_class(
        g, kValidateCommand, py::make_tuple(g[tamsu::kCommandWithSubcommands]), std::nullopt,
        {
            {tamsu::kName, py::str("validate")},
            {tamsu::kHelp, py::str("utilities that help to validate input files")},
            {tamsu::kSubcommands, py::list()},
            {tamsu::kSubcmdsEntrypoint, py::str("tamsu.cli.commands.validate")},
        });
}
