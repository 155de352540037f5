// MigrateAbstractCommand's __init__, run and wait_for_thread_slot, and the decorator except_log.
//
// What runs once per command (declaring the arguments, reading them, starting the walk, the
// headers and the closing message) is written with pybind11's own calls; the loops that run
// once per file, per worker thread or per piece of advice use interned names and vectorcall.
#include "command.hpp"

#include <string>
#include <utility>
#include <vector>

#include "names.hpp"

namespace abstract {

namespace {

using namespace pybind11::literals;
using tamsu::checked;
using tamsu::Id;
using tamsu::kGet;
using tamsu::kJoin;

// For super().__init__.
const Id kInitMethod{"__init__"};

// Names of the loops over files, worker threads and advice.
const Id kThreads{"threads"};
const Id kMaxThreadsAttr{"max_threads"};
const Id kEndswith{"endswith"};
const Id kCheckInit{"check_init"};
const Id kCheckYaml{"check_yaml"};
const Id kCheckPython{"check_python"};
const Id kWaitForThreadSlot{"wait_for_thread_slot"};
const Id kThreadClass{"Thread"};
const Id kTarget{"target"};
const Id kArgs{"args"};
const Id kStart{"start"};
const Id kIsAlive{"is_alive"};
const Id kRemove{"remove"};
const Id kSleep{"sleep"};
const Id kEmptyMethod{"empty"};
const Id kException{"exception"};

// File names as discovery compares them, lower-cased.
const Id kYamlSuffix{".yaml"};
const Id kYmlSuffix{".yml"};
const Id kPySuffix{".py"};
const Id kInitFile{"__init__.py"};

const Id kFailureSuffix{": Exception processing file"};

}  // namespace

// ---------------------------------------------------------------------------
// __init__(self, *args, **kwargs)

namespace {

// The `--threads` converter int(value), refused below 1 so that the pool always has room for
// a worker. It is named "int" so that argparse words a value that is no number exactly as for
// a plain int argument.
py::object thread_limit(const tamsu::Bound& b) {
    const py::object& value = b[0];
    py::object limit = tamsu::global(b.globals(), kInt)(value);
    if (limit < py::int_(1)) {
        py::object argparse = tamsu::import_top(b.globals(), "argparse");
        py::set_error(argparse.attr("ArgumentTypeError"), "must be at least 1");
        throw py::error_already_set();
    }
    return limit;
}

py::object init(const tamsu::Bound& b) {
    const py::object& self = b[0];
    py::handle class_cell = b.closure(0);
    py::handle thread_limit_type = b.closure(1);
    const py::dict& g = b.globals();
    tamsu::call_with(tamsu::super_attr(class_cell, self, kInitMethod), b.rest, b.kwrest);

    self.attr("parser").attr("add_argument")("path", "nargs"_a = "?", "action"_a = "store",
                                             "type"_a = tamsu::global(g, kStr), "default"_a = ".",
                                             "help"_a = "Path to start searching for files");
    self.attr("parser").attr("add_argument")("--init", "action"_a = "store_true",
                                             "help"_a = "Only process __init__.py files");
    self.attr("parser").attr("add_argument")("--python", "action"_a = "store_true",
                                             "help"_a = "Only process Python files");
    self.attr("parser").attr("add_argument")("--yaml", "action"_a = "store_true",
                                             "help"_a = "Only process YAML files");
    py::object max_threads = tamsu::global(g, kMaxThreads);
    py::str help = py::str("Max number of threads to run while processing files (default {})")
                       .format(tamsu::global(g, kMaxThreads));
    self.attr("parser").attr("add_argument")("--threads", "type"_a = thread_limit_type,
                                             "default"_a = max_threads, "action"_a = "store",
                                             "help"_a = help);

    self.attr("token_paths") = py::dict();
    self.attr("threads") = py::list();
    return py::none();
}

}  // namespace

py::object make_init(const py::dict& globals, const tamsu::ClassCell& cell) {
    py::object thread_limit_type = tamsu::make_function(
        tamsu::function_info(globals, "int"), tamsu::Signature{{{"value"}}}, thread_limit, globals);
    return tamsu::make_function(tamsu::method_info(globals, kCommandClass, "__init__"),
                                tamsu::Signature{{{"self"}}, tamsu::Rest::kArgsAndKwargs}, init,
                                globals, {cell, thread_limit_type});
}

// ---------------------------------------------------------------------------
// File discovery

namespace {

enum class Kind { kIgnored, kYaml, kInit, kPython };

bool ends_with_lowered(const Py_UCS1* chars, Py_ssize_t length, const char* suffix) {
    const auto n = static_cast<Py_ssize_t>(std::char_traits<char>::length(suffix));
    if (length < n) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS1 c = chars[length - n + i];
        if (c >= 'A' && c <= 'Z') c = static_cast<Py_UCS1>(c + ('a' - 'A'));
        if (c != static_cast<Py_UCS1>(suffix[i])) return false;
    }
    return true;
}

// Sorts the walk's files by their lower-cased names, as
//   name = f.lower()
//   if name.endswith((".yaml", ".yml")): yaml  elif name == "__init__.py": init
//   elif name.endswith(".py"): python
// An exact str of ASCII text is compared here; other names go through their own methods.
class Sorter {
   public:
    Kind kind_of(const py::object& name) {
        PyObject* text = name.ptr();
        if (PyUnicode_CheckExact(text)) {
            if (PyUnicode_READY(text) < 0) throw py::error_already_set();
            if (PyUnicode_IS_ASCII(text)) {
                const Py_UCS1* chars = PyUnicode_1BYTE_DATA(text);
                const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
                if (ends_with_lowered(chars, length, ".yaml") ||
                    ends_with_lowered(chars, length, ".yml")) {
                    return Kind::kYaml;
                }
                if (length == 11 && ends_with_lowered(chars, length, "__init__.py")) {
                    return Kind::kInit;
                }
                return ends_with_lowered(chars, length, ".py") ? Kind::kPython : Kind::kIgnored;
            }
        }
        py::object lowered = tamsu::call_method(name, kLower);
        if (!yaml_suffixes_)
            yaml_suffixes_ = checked(PyTuple_Pack(2, kYamlSuffix.ptr(), kYmlSuffix.ptr()));
        if (tamsu::truthy(tamsu::call_method(lowered, kEndswith, {yaml_suffixes_}))) {
            return Kind::kYaml;
        }
        if (tamsu::equal(lowered, kInitFile)) return Kind::kInit;
        if (tamsu::truthy(tamsu::call_method(lowered, kEndswith, {kPySuffix}))) {
            return Kind::kPython;
        }
        return Kind::kIgnored;
    }

   private:
    py::object yaml_suffixes_;
};

struct Discovered {
    std::vector<py::object> python_files, init_files, yaml_files;
};

// for root, dirs, files in os.walk(args.path): the files that are regular files, by kind.
// os.path.join and os.path.isfile are looked up once per walk, at its first file.
Discovered discover(const py::dict& g, const py::object& args) {
    Discovered found;
    Sorter sorter;
    py::object walk = tamsu::global(g, kOsModule).attr("walk");
    py::iterator entries = py::iter(walk(args.attr("path")));
    py::object join, isfile;
    while (PyObject* next = PyIter_Next(entries.ptr())) {
        auto entry = py::reinterpret_steal<py::object>(next);
        py::object root, files;
        if (PyTuple_CheckExact(next) && PyTuple_GET_SIZE(next) == 3) {
            root = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(next, 0));
            files = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(next, 2));
        } else {
            std::vector<py::object> parts = tamsu::unpack(entry, 3);
            root = std::move(parts[0]);
            files = std::move(parts[2]);
        }
        py::object names = checked(PyObject_GetIter(files.ptr()));
        while (PyObject* name_ptr = PyIter_Next(names.ptr())) {
            auto name = py::reinterpret_steal<py::object>(name_ptr);
            if (!join) {
                py::object os_path = tamsu::global(g, kOsModule).attr("path");
                join = os_path.attr("join");
                isfile = os_path.attr("isfile");
            }
            py::object path = tamsu::call(join, {root, name});
            if (!tamsu::truthy(tamsu::call(isfile, {path}))) continue;
            switch (sorter.kind_of(name)) {
                case Kind::kYaml:
                    found.yaml_files.push_back(std::move(path));
                    break;
                case Kind::kInit:
                    found.init_files.push_back(std::move(path));
                    break;
                case Kind::kPython:
                    found.python_files.push_back(std::move(path));
                    break;
                case Kind::kIgnored:
                    break;
            }
        }
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return found;
}

}  // namespace

// ---------------------------------------------------------------------------
// run(self, args)

namespace {

// for init_file in files: self.check_init(init_file, queue), one after another
void check_inits(const py::object& self, const std::vector<py::object>& files,
                 const py::object& queue) {
    for (const auto& init_file : files) tamsu::call_method(self, kCheckInit, {init_file, queue});
}

// Starts one worker thread per file on self.<checker>, within the thread limit.
void start_workers(const py::dict& g, const py::object& self, const Id& checker,
                   const std::vector<py::object>& files, const py::object& queue) {
    for (const auto& file : files) {
        tamsu::call_method(self, kWaitForThreadSlot);
        py::object thread_class = tamsu::attr(tamsu::global(g, kThreadingModule), kThreadClass);
        py::object target = tamsu::attr(self, checker);
        py::object thread_args = checked(PyTuple_Pack(2, file.ptr(), queue.ptr()));
        py::object thread =
            tamsu::call_kw(thread_class, {}, {{&kTarget, target}, {&kArgs, thread_args}});
        tamsu::call_method(thread, kStart);
        tamsu::call_method(tamsu::attr(self, kThreads), kAppend, {thread});
    }
}

// for thread in self.threads: thread.join()
void join_threads(const py::object& self) {
    py::object threads = checked(PyObject_GetIter(tamsu::attr(self, kThreads).ptr()));
    while (PyObject* thread = PyIter_Next(threads.ptr())) {
        tamsu::call_method(py::reinterpret_steal<py::object>(thread), kJoin);
    }
    if (PyErr_Occurred()) throw py::error_already_set();
}

// while not queue.empty(): logger.warning(queue.get())
void log_advice(const py::dict& g, const py::object& queue) {
    while (!tamsu::truthy(tamsu::call_method(queue, kEmptyMethod))) {
        py::object warning = tamsu::attr(tamsu::global(g, kLogger), tamsu::kWarning);
        tamsu::call(warning, {tamsu::call_method(queue, kGet)});
    }
}

void log_count(const py::dict& g, std::size_t count, const char* kind) {
    tamsu::log(g, tamsu::kInfo, "Found " + std::to_string(count) + " " + kind);
}

constexpr const char* kClosing =
    "The upcoming changes in abstraction organization will align the tokens values\n"
    "of OS, platform, and model for devices. The file\n"
    "{csv_url}\n"
    "defines the known values. The above suggestions are using this file to provide\n"
    "the most likely changes required. Please compare any unknown values with the\n"
    "values in the file, and contribute any missing values to ensure the organization\n"
    "of the Tamsu libraries remains in sync.\n";

py::object run(const tamsu::Bound& b) {
    const py::object& self = b[0];
    const py::object& args = b[1];
    const py::dict& g = b.globals();
    self.attr("max_threads") = args.attr("threads");
    // With no room in the pool, wait_for_thread_slot could never return.
    if (py::object(self.attr("max_threads")) < py::int_(1)) {
        throw py::value_error("--threads must be at least 1");
    }
    tamsu::global(g, kReadTokens)();

    bool init_flag = tamsu::truthy(args.attr("init"));
    bool python_flag = tamsu::truthy(args.attr("python"));
    bool yaml_flag = tamsu::truthy(args.attr("yaml"));
    if (!init_flag && !python_flag && !yaml_flag) init_flag = python_flag = yaml_flag = true;

    tamsu::log(g, tamsu::kInfo, "Discovering files...");
    Discovered found = discover(g, args);
    if (init_flag) log_count(g, found.init_files.size(), "__init__.py files");
    if (python_flag) log_count(g, found.python_files.size(), "Python files");
    if (yaml_flag) log_count(g, found.yaml_files.size(), "YAML files");

    py::object init_queue = tamsu::global(g, kQueueModule).attr("Queue")();
    if (init_flag) check_inits(self, found.init_files, init_queue);
    py::object yaml_queue = tamsu::global(g, kQueueModule).attr("Queue")();
    if (yaml_flag) start_workers(g, self, kCheckYaml, found.yaml_files, yaml_queue);
    py::object python_queue = tamsu::global(g, kQueueModule).attr("Queue")();
    if (python_flag) start_workers(g, self, kCheckPython, found.python_files, python_queue);

    join_threads(self);
    for (const py::object* queue : {&init_queue, &yaml_queue, &python_queue}) {
        log_advice(g, *queue);
    }
    py::object info = tamsu::global(g, kLogger).attr("info");
    info(py::str(kClosing).format("csv_url"_a = tamsu::global(g, kCsvUrl)));
    return py::none();
}

}  // namespace

py::object make_run(const py::dict& globals) {
    return tamsu::make_function(tamsu::method_info(globals, kCommandClass, "run"),
                                tamsu::Signature{{{"self"}, {"args"}}}, run, globals);
}

// ---------------------------------------------------------------------------
// wait_for_thread_slot(self)

namespace {

// len(self.threads) >= self.max_threads
bool pool_full(const py::object& self) {
    const Py_ssize_t count = PyObject_Size(tamsu::attr(self, kThreads).ptr());
    if (count < 0) throw py::error_already_set();
    return tamsu::compare(checked(PyLong_FromSsize_t(count)), tamsu::attr(self, kMaxThreadsAttr),
                          Py_GE);
}

py::object wait_for_thread_slot(const tamsu::Bound& b) {
    const py::object& self = b[0];
    const py::dict& g = b.globals();
    const py::float_ pause(0.1);
    const py::int_ no_wait(0);
    while (pool_full(self)) {
        tamsu::call_method(tamsu::global(g, kTimeModule), kSleep, {pause});
        // for thread in self.threads[:]
        py::object whole = checked(PySlice_New(nullptr, nullptr, nullptr));
        py::object copy = tamsu::get_item(tamsu::attr(self, kThreads), whole);
        py::object threads = checked(PyObject_GetIter(copy.ptr()));
        while (PyObject* next = PyIter_Next(threads.ptr())) {
            auto thread = py::reinterpret_steal<py::object>(next);
            tamsu::call_method(thread, kJoin, {no_wait});
            if (!tamsu::truthy(tamsu::call_method(thread, kIsAlive))) {
                tamsu::call_method(tamsu::attr(self, kThreads), kRemove, {thread});
            }
        }
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    return py::none();
}

}  // namespace

py::object make_wait_for_thread_slot(const py::dict& globals) {
    return tamsu::make_function(
        tamsu::method_info(
            globals, kCommandClass, "wait_for_thread_slot",
            std::string("\n        Block until an existing thread is finished if "
                        "the max number of threads\n        already exist\n        ")),
        tamsu::Signature{{{"self"}}}, wait_for_thread_slot, globals);
}

// ---------------------------------------------------------------------------
// except_log(f), and the wrapper inner(*args) it returns

namespace {

// Makes `handled` the exception being handled for the scope, as inside an except block, so
// that logger.exception finds it and an error raised meanwhile is chained to it.
class HandlingException {
   public:
    explicit HandlingException(py::handle handled) : previous_(PyErr_GetHandledException()) {
        PyErr_SetHandledException(handled.ptr());
    }
    ~HandlingException() {
        PyErr_SetHandledException(previous_);
        Py_XDECREF(previous_);
    }
    HandlingException(const HandlingException&) = delete;
    HandlingException& operator=(const HandlingException&) = delete;

   private:
    PyObject* previous_;
};

// The except block of inner: logger.exception(f"{args[1]}: Exception processing file").
void log_checker_failure(const py::dict& g, py::error_already_set& error, const py::tuple& args) {
    error.restore();
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != nullptr) PyException_SetTraceback(value, traceback);
    auto handled = py::reinterpret_steal<py::object>(value);
    Py_XDECREF(type);
    Py_XDECREF(traceback);

    HandlingException scope(handled);
    py::object log_exception = tamsu::attr(tamsu::global(g, kLogger), kException);
    py::str message = tamsu::concat({tamsu::fmt(tamsu::get_item(args, 1)), kFailureSuffix});
    tamsu::call(log_exception, {message});
}

// f(*args), logging an Exception instead of raising it.
py::object inner(const tamsu::Bound& b) {
    py::handle f = b.closure(0);
    const py::tuple& args = b.rest;
    try {
        return tamsu::call_with(f, args, py::handle());
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) throw;
        log_checker_failure(b.globals(), error, args);
        return py::none();
    }
}

py::object except_log(const tamsu::Bound& b) {
    const py::object& f = b[0];
    tamsu::FunctionInfo info = tamsu::function_info(b.globals(), "inner");
    info.qualname = "except_log.<locals>.inner";
    return tamsu::make_function(info, tamsu::Signature{{}, tamsu::Rest::kArgs}, inner, b.globals(),
                                {f});
}

}  // namespace

py::object make_except_log(const py::dict& globals) {
    return tamsu::make_function(tamsu::function_info(globals, "except_log"),
                                tamsu::Signature{{{"f"}}}, except_log, globals);
}

}  // namespace abstract
