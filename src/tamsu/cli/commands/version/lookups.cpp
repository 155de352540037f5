// The version look-ups that run and the processes of their queries, kept so that an interrupt
// can be passed on to them.
#include "lookups.hpp"

#include <optional>
#include <vector>

#include "process_tree.hpp"

namespace version {

namespace {

// The query processes that run, each with the look-up that started it, and the look-ups that an
// interrupt stopped. Read and changed under the GIL only; never destroyed, as query threads may
// still use it while the process exits.
struct Lookups {
    std::vector<std::pair<PyObject*, pid_t>> running;
    std::vector<PyObject*> stopped;

    bool is_stopped(PyObject* store) const {
        for (PyObject* s : stopped)
            if (s == store) return true;
        return false;
    }
};

Lookups& lookups() {
    static Lookups* const all = new Lookups();
    return *all;
}

}  // namespace

RunningQuery::RunningQuery(const py::object& store, const py::object& proc) {
    if (store.is_none()) return;
    py::object pid = tamsu::attr_or_none(proc, tamsu::kPid);
    if (!PyLong_CheckExact(pid.ptr())) return;
    const long number = PyLong_AsLong(pid.ptr());
    if (number == -1 && PyErr_Occurred()) throw py::error_already_set();
    entry_ = {store.ptr(), static_cast<pid_t>(number)};
    lookups().running.push_back(entry_);
    if (lookups().is_stopped(entry_.first)) {
        tamsu::ReleaseGil unlocked;
        interrupt_tree(entry_.second);
    }
}

RunningQuery::~RunningQuery() {
    if (entry_.first == nullptr) return;
    auto& running = lookups().running;
    for (auto it = running.begin(); it != running.end(); ++it) {
        if (*it == entry_) {
            running.erase(it);
            return;
        }
    }
}

void stop_lookup(const py::dict& store, const py::list& threads) {
    Lookups& all = lookups();
    all.stopped.push_back(store.ptr());
    std::vector<pid_t> queries;
    for (const auto& [lookup, pid] : all.running) {
        if (lookup == store.ptr()) queries.push_back(pid);
    }
    {
        tamsu::ReleaseGil unlocked;
        for (pid_t pid : queries) interrupt_tree(pid);
    }
    tamsu::for_each(threads, [](py::object thread) {
        while (true) {
            std::optional<py::error_already_set> error = tamsu::caught(
                PyExc_BaseException, [&] { tamsu::call_method(thread, tamsu::kJoin); });
            if (!error || !error->matches(PyExc_KeyboardInterrupt)) return;
        }
    });
    for (auto it = all.stopped.begin(); it != all.stopped.end(); ++it) {
        if (*it == store.ptr()) {
            all.stopped.erase(it);
            break;
        }
    }
}

}  // namespace version
