#include "command.hpp"

#include <string>
#include <vector>

#include "support.hpp"

namespace abstract {

namespace {

constexpr const char* kClosing =
    "The upcoming changes in abstraction organization will align the tokens values\n"
    "of OS, platform, and model for devices. The file\n"
    "{csv_url}\n"
    "defines the known values. The above suggestions are using this file to provide\n"
    "the most likely changes required. Please compare any unknown values with the\n"
    "values in the file, and contribute any missing values to ensure the organization\n"
    "of the Tamsu libraries remains in sync.\n";

// The `--threads` converter: an int, refused below 1 so that the pool always
// has room for a worker. It is named "int" so that argparse words a value that
// is no number exactly as for a plain int argument.
py::object make_thread_limit(const py::dict& g) {
    return tamsu::make_function(
        tamsu::FunctionInfo{"int", "int", py::str(g["__name__"]), std::nullopt},
        tamsu::Signature{{{"value"}}}, [g](const tamsu::Bound& b) -> py::object {
            py::object limit = builtin(g, "int")(b[0]);
            if (PyObject_RichCompareBool(limit.ptr(), py::int_(1).ptr(), Py_LT) == 1) {
                py::object error = py::module_::import("argparse").attr("ArgumentTypeError");
                PyErr_SetObject(error.ptr(), py::str("must be at least 1").ptr());
                throw py::error_already_set();
            }
            return limit;
        });
}

py::object init(const py::dict& g, const tamsu::ClassCell& cell, const py::object& thread_limit,
                const tamsu::Bound& b) {
    const py::object& self = b[0];
    tamsu::super_attr(cell, self, "__init__")(*b.rest, **b.kwrest);

    self.attr("parser").attr("add_argument")(
        "path", py::arg("nargs") = "?", py::arg("action") = "store",
        py::arg("type") = builtin(g, "str"), py::arg("default") = ".",
        py::arg("help") = "Path to start searching for files");
    self.attr("parser").attr("add_argument")("--init", py::arg("action") = "store_true",
                                             py::arg("help") = "Only process __init__.py files");
    self.attr("parser").attr("add_argument")("--python", py::arg("action") = "store_true",
                                             py::arg("help") = "Only process Python files");
    self.attr("parser").attr("add_argument")("--yaml", py::arg("action") = "store_true",
                                             py::arg("help") = "Only process YAML files");
    py::object max_threads = g["MAX_THREADS"];
    self.attr("parser").attr("add_argument")(
        "--threads", py::arg("type") = thread_limit, py::arg("default") = max_threads,
        py::arg("action") = "store",
        py::arg("help") = concat({py::str("Max number of threads to run while processing files "
                                          "(default "),
                                  fmt(max_threads), py::str(")")}));

    self.attr("token_paths") = py::dict();
    self.attr("threads") = py::list();
    return py::none();
}

void start_workers(const py::dict& g, const py::object& self, const char* checker,
                   const std::vector<py::object>& files, const py::object& queue) {
    for (const auto& file : files) {
        self.attr("wait_for_thread_slot")();
        py::object thread = g["threading"].attr("Thread")(
            py::arg("target") = self.attr(checker), py::arg("args") = py::make_tuple(file, queue));
        thread.attr("start")();
        self.attr("threads").attr("append")(thread);
    }
}

void log_count(const py::dict& g, size_t count, const char* kind) {
    tamsu::log(g, "info", "Found " + std::to_string(count) + " " + kind);
}

py::object run(const py::dict& g, const tamsu::Bound& b) {
    const py::object& self = b[0];
    const py::object& args = b[1];
    self.attr("max_threads") = args.attr("threads");
    // With no room in the pool, wait_for_thread_slot could never return.
    if (py::object(self.attr("max_threads")) < py::int_(1)) {
        throw py::value_error("--threads must be at least 1");
    }
    g["read_tokens"]();

    bool init_flag = truthy(args.attr("init"));
    bool python_flag = truthy(args.attr("python"));
    bool yaml_flag = truthy(args.attr("yaml"));
    if (!init_flag && !python_flag && !yaml_flag) init_flag = python_flag = yaml_flag = true;

    std::vector<py::object> python_files, init_files, yaml_files;
    tamsu::log(g, "info", "Discovering files...");
    for (py::handle entry : g["os"].attr("walk")(args.attr("path"))) {
        py::object root = item(entry, 0);
        for (py::handle name : item(entry, 2)) {
            py::object os_path = g["os"].attr("path");
            py::object path = os_path.attr("join")(root, name);
            if (!truthy(os_path.attr("isfile")(path))) continue;
            py::object lower = name.attr("lower")();
            if (truthy(lower.attr("endswith")(py::make_tuple(".yaml", ".yml")))) {
                yaml_files.push_back(path);
            } else if (!not_equal(lower, py::str("__init__.py"))) {
                init_files.push_back(path);
            } else if (truthy(lower.attr("endswith")(".py"))) {
                python_files.push_back(path);
            }
        }
    }
    if (init_flag) log_count(g, init_files.size(), "__init__.py files");
    if (python_flag) log_count(g, python_files.size(), "Python files");
    if (yaml_flag) log_count(g, yaml_files.size(), "YAML files");

    py::object init_queue = g["queue"].attr("Queue")();
    if (init_flag) {
        for (const auto& init_file : init_files) self.attr("check_init")(init_file, init_queue);
    }
    py::object yaml_queue = g["queue"].attr("Queue")();
    if (yaml_flag) start_workers(g, self, "check_yaml", yaml_files, yaml_queue);
    py::object python_queue = g["queue"].attr("Queue")();
    if (python_flag) start_workers(g, self, "check_python", python_files, python_queue);

    for (py::handle thread : self.attr("threads")) thread.attr("join")();

    for (const auto& q : {init_queue, yaml_queue, python_queue}) {
        while (!truthy(q.attr("empty")())) tamsu::log(g, "warning", q.attr("get")());
    }
    tamsu::log(g, "info", py::str(kClosing).attr("format")(py::arg("csv_url") = g["CSV_URL"]));
    return py::none();
}

py::object wait_for_thread_slot(const py::dict& g, const tamsu::Bound& b) {
    const py::object& self = b[0];
    auto full = [&self]() {
        py::int_ count(py::len(self.attr("threads")));
        PyObject* result = PyObject_RichCompare(count.ptr(), self.attr("max_threads").ptr(), Py_GE);
        if (result == nullptr) throw py::error_already_set();
        return truthy(py::reinterpret_steal<py::object>(result));
    };
    while (full()) {
        g["time"].attr("sleep")(0.1);
        py::object threads = self.attr("threads");
        PyObject* copy = PySequence_GetSlice(threads.ptr(), 0, PY_SSIZE_T_MAX);
        if (copy == nullptr) throw py::error_already_set();
        for (py::handle thread : py::reinterpret_steal<py::object>(copy)) {
            thread.attr("join")(0);
            if (!truthy(thread.attr("is_alive")())) self.attr("threads").attr("remove")(thread);
        }
    }
    return py::none();
}

}  // namespace

py::object make_init(const py::dict& globals, const tamsu::ClassCell& cell) {
    py::object thread_limit = make_thread_limit(globals);
    tamsu::Signature sig{{{"self"}}, true, true};
    return tamsu::make_function(tamsu::method_info(globals, kCommandClass, "__init__"), sig,
                                [globals, cell, thread_limit](const tamsu::Bound& b) {
                                    return init(globals, cell, thread_limit, b);
                                });
}

py::object make_run(const py::dict& globals) {
    return tamsu::make_function(tamsu::method_info(globals, kCommandClass, "run"),
                                tamsu::Signature{{{"self"}, {"args"}}},
                                [globals](const tamsu::Bound& b) { return run(globals, b); });
}

py::object make_wait_for_thread_slot(const py::dict& globals) {
    return tamsu::make_function(
        tamsu::method_info(
            globals, kCommandClass, "wait_for_thread_slot",
            std::string("\n        Block until an existing thread is finished if "
                        "the max number of threads\n        already exist\n        ")),
        tamsu::Signature{{{"self"}}},
        [globals](const tamsu::Bound& b) { return wait_for_thread_slot(globals, b); });
}

}  // namespace abstract
