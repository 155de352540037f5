// The version look-ups that run, and an interrupt passed on to their queries' processes.
#pragma once

#include <sys/types.h>

#include <utility>

#include "pyhelpers.hpp"

namespace version {

namespace py = pybind11;

// A query's process, known to its look-up (the dict that the look-up's queries fill) while the
// query's output is read, so that a stopped look-up can pass the interrupt on to it; one that
// starts after its look-up was stopped is passed the interrupt at once. Made and dropped under
// the GIL.
class RunningQuery {
   public:
    // `proc` is the query's subprocess.Popen; a query without a look-up (`store` is None) or
    // without a process number is not known.
    RunningQuery(const py::object& store, const py::object& proc);
    ~RunningQuery();
    RunningQuery(const RunningQuery&) = delete;
    RunningQuery& operator=(const RunningQuery&) = delete;

   private:
    std::pair<PyObject*, pid_t> entry_{nullptr, 0};
};

// Stops the look-up that fills `store`: its running queries are passed the interrupt, and so
// are those that start from now on. Then waits for all its `threads`, whatever further
// interrupts come meanwhile (a thread whose start was cut short is not waited for).
void stop_lookup(const py::dict& store, const py::list& threads);

}  // namespace version
