// tamsu.awesome: importing the module plays the banner on standard output.
//
// The body runs the way the equivalent Python module body would: `print` is taken from the
// builtins module, and `sys`, `time` and `random` from the module's globals at every use, so a
// redirected stdout or a replaced sleep is honoured.
#include "awesome_texts.hpp"
#include "pyhelpers.hpp"

namespace {

namespace py = pybind11;

// Module globals, bound by the module body only (besides the shared tamsu::kSys and
// tamsu::kTime)
const tamsu::Id kRandom{"random"};
const tamsu::Id kZlib{"zlib"};
const tamsu::Id kS{"s"};
const tamsu::Id kF{"f"};
const tamsu::Id kX{"x"};

}  // namespace

// The import fails with whatever stopped the banner (an interrupt, a broken pipe).
TAMSU_MODULE(awesome, m) {
    using namespace pybind11::literals;
    py::dict g = tamsu::globals_of(m);
    g[tamsu::kSys] = tamsu::import_top(g, "sys");
    g[tamsu::kTime] = tamsu::import_top(g, "time");
    g[kZlib] = tamsu::import_top(g, "zlib");
    g[kRandom] = tamsu::import_top(g, "random");

    auto inflate = [&g](const unsigned char* data, std::size_t size) {
        py::bytes packed(reinterpret_cast<const char*>(data), size);
        return g[kZlib].attr("decompress")(packed).attr("decode")("utf-8");
    };
    g[kS] = inflate(kBanner, kBannerSize);
    g[kF] = inflate(kLogo, kLogoSize);

    py::object builtins = tamsu::import_top(g, "builtins");

    // The banner is typed out one character at a time. Each delay is drawn after the flush and
    // after `time.sleep` is looked up, as `time.sleep(random.uniform(0, 0.1))` orders it.
    for (py::handle x : g[kS]) {
        g[kX] = x;
        builtins.attr("print")(x, "end"_a = "");
        g[tamsu::kSys].attr("stdout").attr("flush")();
        py::object sleep = g[tamsu::kTime].attr("sleep");
        sleep(g[kRandom].attr("uniform")(0, 0.1));
    }

    g[tamsu::kTime].attr("sleep")(2);

    // Then the logo, one line at a time.
    for (py::handle x : g[kF].attr("split")("\n")) {
        g[kX] = x;
        builtins.attr("print")(x);
        g[tamsu::kSys].attr("stdout").attr("flush")();
        g[tamsu::kTime].attr("sleep")(0.15);
    }
}
