// tamsu.ledrin: the distribution packages that make up an installation.
#include <cstddef>

#include "pyhelpers.hpp"

namespace {

namespace py = pybind11;

// Names in the order that the returned list keeps; the three arrays share some names, and each
// function returns its own list without merging.
const char* const kRequired[] = {
    "tamsu",
    "tamsu.arbor",
    "tamsu.beacon",
    "tamsu.cinder",
    "tamsu.dovetail",
    "tamsu.ember",
    "tamsu.fathom",
    "tamsu.gantry",
    "tamsu.harbor",
    "tamsu.keystone",
    "tamsu.lattice",
    "tamsu.meridian",
    "tamsu.quarry",
    "tamsu.tessel",
    "mirel",
    "mirel.sets.anvil",
    "mirel.sets.brace",
    "mirel.sets.clamp",
    "mirel.sets.drill",
    "mirel.sets.forge",
    "mirel.sets.gauge",
    "mirel.sets.lathe",
    "mirel.weave",
    "lintor",
    "lintor.plugins",
};

const char* const kMirelLegacy[] = {
    "mirel",
    "mirel.nexus",
    "mirel.pulse",
    "mirel.sets.gauge",
    "mirel.relay",
    "mirel.probe",
    "mirel.sets.bevel",
    "mirel.tally",
    "mirel.crest",
    "mirel.ledger",
    "mirel.orbit",
    "mirel.signal",
    "mirel.sets.brace",
    "mirel.sets.forge",
    "mirel.sets.lathe",
    "mirel.sets.clamp",
    "mirel.weave",
};

const char* const kOptional[] = {
    "parley.conn", "tether.conn", "tether.delta", "mirel.weave", "mirel.probe", "tamsu.contrib",
};

// Each function returns a new list of the names it keeps (the one object it captured, a
// tuple): the caller owns the list and may change it.
py::object names_list(const tamsu::Bound& b) {
    // PySequence_List builds a fresh list from the captured tuple on every call, so a caller's
    // changes never reach the tuple or the next call's result.
    return tamsu::checked(PySequence_List(b.closure(0).ptr()));
}

const tamsu::Id kDoc{"__doc__"};

// N comes from the array's type, so adding a name to an array needs no other edit; the tuple is
// built once at import and captured as the function's only closure value.
template <std::size_t N>
void define(const py::dict& g, const tamsu::Id& name, const char* doc,
            const char* const (&names)[N]) {
    py::tuple kept(N);
    for (std::size_t i = 0; i < N; ++i) kept[i] = py::str(names[i]);
    g[name] = tamsu::make_function(tamsu::function_info(g, name, std::string(doc)),
                                   tamsu::Signature{}, names_list, g, {kept});
}

}  // namespace

// Binds the module docstring and three functions that take no arguments, each returning the names
// of one array.
TAMSU_MODULE(ledrin, m) {
    py::dict g = tamsu::globals_of(m);
    g[kDoc] = py::str(" This module contains information regarding tamsu packages ");
    define(g, tamsu::kGetRequiredPackages, "Return list of package names required to install Tamsu",
           kRequired);
    define(g, tamsu::kGetMirelLegacyPackages,
           "Return list of package names required to install old versions of Tamsu", kMirelLegacy);
    define(g, tamsu::kGetOptionalPackages,
           "Return list of optional package names that may be required to install tamsu",
           kOptional);
}
