// tamsu.ledrin: the distribution packages that make up an installation.
#include <initializer_list>

#include "pyhelpers.hpp"

namespace {

namespace py = pybind11;

py::list names(std::initializer_list<const char*> items) {
    py::list out;
    for (const char* item : items) out.append(py::str(item));
    return out;
}

py::list required_packages() {
    return names({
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
    });
}

py::list mirel_legacy_packages() {
    return names({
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
    });
}

py::list optional_packages() {
    return names({
        "parley.conn",
        "tether.conn",
        "tether.delta",
        "mirel.weave",
        "mirel.probe",
        "tamsu.contrib",
    });
}

void define(py::module_& m, const char* name, const char* doc, py::list (*build)()) {
    py::dict g = tamsu::globals_of(m);
    g[name] =
        tamsu::make_function(tamsu::function_info(g, name, std::string(doc)), tamsu::Signature{},
                             [build](const tamsu::Bound&) -> py::object { return build(); });
}

}  // namespace

TAMSU_MODULE(ledrin, m) {
    m.attr("__doc__") = " This module contains information regarding tamsu packages ";
    define(m, "get_required_packages", "Return list of package names required to install Tamsu",
           required_packages);
    define(m, "get_mirel_legacy_packages",
           "Return list of package names required to install old versions of Tamsu",
           mirel_legacy_packages);
    define(m, "get_optional_packages",
           "Return list of optional package names that may be required to install tamsu",
           optional_packages);
}
