// tamsu.ledrin: the distribution packages that make up an installation.
#include <cstddef>

#include "pyhelpers.hpp"

namespace {

namespace py = pybind11;
using tamsu::Id;

const Id kRequired[] = {
    Id("tamsu"),
    Id("tamsu.arbor"),
    Id("tamsu.beacon"),
    Id("tamsu.cinder"),
    Id("tamsu.dovetail"),
    Id("tamsu.ember"),
    Id("tamsu.fathom"),
    Id("tamsu.gantry"),
    Id("tamsu.harbor"),
    Id("tamsu.keystone"),
    Id("tamsu.lattice"),
    Id("tamsu.meridian"),
    Id("tamsu.quarry"),
    Id("tamsu.tessel"),
    Id("mirel"),
    Id("mirel.sets.anvil"),
    Id("mirel.sets.brace"),
    Id("mirel.sets.clamp"),
    Id("mirel.sets.drill"),
    Id("mirel.sets.forge"),
    Id("mirel.sets.gauge"),
    Id("mirel.sets.lathe"),
    Id("mirel.weave"),
    Id("lintor"),
    Id("lintor.plugins"),
};

const Id kMirelLegacy[] = {
    Id("mirel"),
    Id("mirel.nexus"),
    Id("mirel.pulse"),
    Id("mirel.sets.gauge"),
    Id("mirel.relay"),
    Id("mirel.probe"),
    Id("mirel.sets.bevel"),
    Id("mirel.tally"),
    Id("mirel.crest"),
    Id("mirel.ledger"),
    Id("mirel.orbit"),
    Id("mirel.signal"),
    Id("mirel.sets.brace"),
    Id("mirel.sets.forge"),
    Id("mirel.sets.lathe"),
    Id("mirel.sets.clamp"),
    Id("mirel.weave"),
};

const Id kOptional[] = {
    Id("parley.conn"), Id("tether.conn"), Id("tether.delta"),
    Id("mirel.weave"), Id("mirel.probe"), Id("tamsu.contrib"),
};

// A new list of the names: the caller owns it and may change it.
template <std::size_t N>
py::object list_of(const Id (&names)[N]) {
    py::object list = tamsu::checked(PyList_New(N));
    for (std::size_t i = 0; i < N; ++i) PyList_SET_ITEM(list.ptr(), i, Py_NewRef(names[i].ptr()));
    return list;
}

py::object required_packages(const tamsu::Bound&) { return list_of(kRequired); }
py::object mirel_legacy_packages(const tamsu::Bound&) { return list_of(kMirelLegacy); }
py::object optional_packages(const tamsu::Bound&) { return list_of(kOptional); }

// Module globals, bound by the module body only
const Id kDoc{"__doc__"};
const Id kGetRequiredPackages{"get_required_packages"};
const Id kGetMirelLegacyPackages{"get_mirel_legacy_packages"};
const Id kGetOptionalPackages{"get_optional_packages"};

void define(const py::dict& g, const Id& name, const char* doc, tamsu::Body body) {
    g[name] = tamsu::make_function(tamsu::function_info(g, name, std::string(doc)),
                                   tamsu::Signature{}, body, g);
}

}  // namespace

TAMSU_MODULE(ledrin, m) {
    py::dict g = tamsu::globals_of(m);
    g[kDoc] = py::str(" This module contains information regarding tamsu packages ");
    define(g, kGetRequiredPackages, "Return list of package names required to install Tamsu",
           required_packages);
    define(g, kGetMirelLegacyPackages,
           "Return list of package names required to install old versions of Tamsu",
           mirel_legacy_packages);
    define(g, kGetOptionalPackages,
           "Return list of optional package names that may be required to install tamsu",
           optional_packages);
}
