// The gate through which native code calls into the interpreter, and the GIL.
//
// At exit, Python 3.11 to 3.13 end every other thread that asks for the GIL back: the call that
// takes the GIL unwinds the thread (pthread_exit, a forced unwind). In a native function that
// request can come from any call back into Python: a __hash__ or __eq__, a __format__, an
// iterator, a property, a file read, a sleep, or simply the interpreter switching threads in
// the middle of Python code. An unwind through native frames would drop their Python
// references without the GIL while the interpreter is torn down (a crash), and one that starts
// while a C++ catch block runs ends in std::terminate. The modules follow one rule so that
// neither happens:
//
//   1. Every call from native code into the interpreter that can run Python code goes through
//      `gate`, directly or through a helper of operations.hpp (calls, attribute access, truth,
//      comparison, hashing by dict and set lookups, item access, iteration, formatting,
//      joining, logging, `with` blocks, imports). A thread that is ended there waits in the
//      gate for the process to end, which is all the unwind would have led to, so no native
//      frame is ever unwound without the GIL. Making an exact str, int, float, tuple, list or
//      dict, and filling or reading an exact tuple or list, run no Python code and need no gate.
//   2. Function bodies use those helpers and never pybind11's own calls into Python (`.attr()`,
//      calling an object, `py::str(obj)`, `.format()`, `py::len`, iterating a handle, `obj[key]`),
//      which cannot be gated from outside. Module bodies, which run once at import, may.
//   3. No catch block calls into Python: it keeps what it needs (the error), the block ends,
//      then the code calls. Inside a catch block even the gate cannot stop the unwind: the C++
//      runtime ends the process as soon as the unwind reaches any handler. Module code takes
//      Python errors with `caught` (operations.hpp), which does just that, and writes no catch
//      block of its own.
//   4. A catch-all (`catch (...)`) first asks `thread_is_ending()` and waits if so.
//
// Not covered: Python code that the interpreter runs on its own while native code drops the
// last reference to an object (a __del__, a weakref callback) or allocates one (a collection).
// A thread ended there by the interpreter at exit can still crash the process.
#pragma once

#include <Python.h>

#include <exception>
#include <utility>

namespace tamsu {

// Blocks the calling thread until the process ends.
[[noreturn]] void wait_for_process_end();

// Inside a catch (...) block: whether what is being handled is the interpreter ending this
// thread at exit. That unwind is no C++ exception, so the C++ runtime has no exception object
// for it.
inline bool thread_is_ending() noexcept { return !std::current_exception(); }

// Runs `call`, a call of the C API that can run Python code, and returns what it returns. If the
// interpreter ends the thread inside it, the thread waits here for the process to end. `call`
// throws no C++ exception of its own: it calls the C API only.
template <class Call>
auto gate(Call&& call) -> decltype(call()) {
    try {
        return std::forward<Call>(call)();
    } catch (...) {
        if (thread_is_ending()) wait_for_process_end();
        throw;
    }
}

// Releases the GIL for the scope; no Python object may be touched inside it. Taking the GIL
// back at its end goes through the gate.
class ReleaseGil {
   public:
    ReleaseGil() : state_(PyEval_SaveThread()) {}
    ~ReleaseGil() {
        gate([this] { PyEval_RestoreThread(state_); });
    }
    ReleaseGil(const ReleaseGil&) = delete;
    ReleaseGil& operator=(const ReleaseGil&) = delete;

   private:
    PyThreadState* state_;
};

}  // namespace tamsu
