// tamsu.awesome: importing the module plays the banner on standard output.
//
// The body runs the way the equivalent Python module body would: `print` is taken
// from the builtins module and `sys`, `time` and `random` from the module's
// globals at every use, so a redirected stdout or a replaced sleep is honoured.
#include "awesome_texts.hpp"
#include "pyhelpers.hpp"

namespace {

namespace py = pybind11;

py::object inflate(const py::dict& g, const unsigned char* data, std::size_t size) {
    py::bytes packed(reinterpret_cast<const char*>(data), size);
    return g["zlib"].attr("decompress")(packed).attr("decode")("utf-8");
}

// print(x, **print_kwargs); sys.stdout.flush(); time.sleep(delay())
// The delay is drawn only after the flush, and after `time.sleep` is looked up,
// as the Python statement `time.sleep(random.uniform(0, 0.1))` orders it.
template <typename Delay>
void show(const py::dict& g, const py::object& builtins, const py::handle& x,
          const py::dict& print_kwargs, Delay delay) {
    builtins.attr("print")(x, **print_kwargs);
    g["sys"].attr("stdout").attr("flush")();
    py::object sleep = g["time"].attr("sleep");
    sleep(delay());
}

void run_body(const py::module_& m) {
    py::dict g = tamsu::globals_of(m);
    g["sys"] = tamsu::import_top(g, "sys");
    g["time"] = tamsu::import_top(g, "time");
    g["zlib"] = tamsu::import_top(g, "zlib");
    g["random"] = tamsu::import_top(g, "random");

    g["s"] = inflate(g, kBanner, kBannerSize);
    g["f"] = inflate(g, kLogo, kLogoSize);

    py::object builtins = py::module_::import("builtins");

    // The banner is typed out one character at a time.
    py::dict no_line_end;
    no_line_end["end"] = py::str("");
    for (py::handle x : g["s"]) {
        g["x"] = x;
        show(g, builtins, x, no_line_end,
             [&g] { return g["random"].attr("uniform")(py::int_(0), py::float_(0.1)); });
    }

    g["time"].attr("sleep")(py::int_(2));

    // Then the logo, one line at a time.
    for (py::handle x : g["f"].attr("split")("\n")) {
        g["x"] = x;
        show(g, builtins, x, py::dict(), [] { return py::float_(0.15); });
    }
}

}  // namespace

// The import fails with whatever stopped the banner (an interrupt, a broken pipe).
TAMSU_MODULE(awesome, m) { run_body(m); }
