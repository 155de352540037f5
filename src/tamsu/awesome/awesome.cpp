// tamsu.awesome: importing the module plays the banner on standard output.
//
// The body runs the way the equivalent Python module body would: `print` is taken
// from the builtins module and `sys`, `time` and `random` from the module's
// globals at every use, so a redirected stdout or a replaced sleep is honoured.
#include "awesome_texts.hpp"
#include "pyhelpers.hpp"

namespace {

namespace py = pybind11;
using tamsu::attr;
using tamsu::call;
using tamsu::call_method;
using tamsu::global;
using tamsu::Id;
using tamsu::kEmpty;
using tamsu::kSys;
using tamsu::set_item;

const Id kTime{"time"}, kRandom{"random"}, kZlib{"zlib"}, kS{"s"}, kF{"f"}, kX{"x"};
const Id kPrint{"print"}, kStdout{"stdout"}, kFlush{"flush"}, kSleep{"sleep"}, kUniform{"uniform"},
    kDecompress{"decompress"}, kDecode{"decode"}, kSplit{"split"};
const Id kEnd{"end"}, kNewline{"\n"}, kUtf8{"utf-8"};

py::object inflate(const py::dict& g, const unsigned char* data, std::size_t size) {
    py::bytes packed(reinterpret_cast<const char*>(data), size);
    return call_method(call_method(global(g, kZlib), kDecompress, {packed}), kDecode, {kUtf8});
}

// print(x, **print_kwargs); sys.stdout.flush(); time.sleep(delay())
// The delay is drawn only after the flush, and after `time.sleep` is looked up,
// as the Python statement `time.sleep(random.uniform(0, 0.1))` orders it.
template <typename Print, typename Delay>
void show(const py::dict& g, Print print, Delay delay) {
    print();
    call_method(attr(global(g, kSys), kStdout), kFlush);
    py::object sleep = attr(global(g, kTime), kSleep);
    call(sleep, {delay()});
}

void run_body(const py::module_& m) {
    py::dict g = tamsu::globals_of(m);
    set_item(g, kSys, tamsu::import_top(g, "sys"));
    set_item(g, kTime, tamsu::import_top(g, "time"));
    set_item(g, kZlib, tamsu::import_top(g, "zlib"));
    set_item(g, kRandom, tamsu::import_top(g, "random"));

    set_item(g, kS, inflate(g, kBanner, kBannerSize));
    set_item(g, kF, inflate(g, kLogo, kLogoSize));

    py::object builtins = tamsu::import_top(g, "builtins");
    const py::object zero = py::int_(0);
    const py::object tenth = py::float_(0.1);
    const py::object step = py::float_(0.15);

    // The banner is typed out one character at a time.
    for (py::handle x : py::iter(global(g, kS))) {
        set_item(g, kX, x);
        show(
            g, [&] { tamsu::call_kw(attr(builtins, kPrint), {x}, {{&kEnd, kEmpty}}); },
            [&] { return call_method(global(g, kRandom), kUniform, {zero, tenth}); });
    }

    call_method(global(g, kTime), kSleep, {py::int_(2)});

    // Then the logo, one line at a time.
    for (py::handle x : py::iter(call_method(global(g, kF), kSplit, {kNewline}))) {
        set_item(g, kX, x);
        show(g, [&] { call(attr(builtins, kPrint), {x}); }, [&] { return step; });
    }
}

}  // namespace

// The import fails with whatever stopped the banner (an interrupt, a broken pipe).
TAMSU_MODULE(awesome, m) { run_body(m); }
