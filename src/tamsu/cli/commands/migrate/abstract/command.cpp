// MigrateAbstractCommand's __init__, run and wait_for_thread_slot, and the decorator except_log.
#include "command.hpp"

#include <string>
#include <utility>
#include <vector>

#include "names.hpp"

namespace abstract {

namespace {

using tamsu::checked;
using tamsu::Id;

// Module globals, read when they are used.
const Id kQueueModule{"queue"};
const Id kThreadingModule{"threading"};
const Id kTimeModule{"time"};
const Id kStr{"str"};
const Id kInt{"int"};

// Attribute, method and keyword names.
const Id kInitMethod{"__init__"};
const Id kParser{"parser"};
const Id kAddArgument{"add_argument"};
const Id kNargs{"nargs"};
const Id kAction{"action"};
const Id kType{"type"};
const Id kDefault{"default"};
const Id kHelp{"help"};
const Id kThreads{"threads"};
const Id kMaxThreadsAttr{"max_threads"};
const Id kInitFlag{"init"};
const Id kPythonFlag{"python"};
const Id kYamlFlag{"yaml"};
const Id kPath{"path"};
const Id kWalk{"walk"};
const Id kJoin{"join"};
const Id kIsfile{"isfile"};
const Id kLower{"lower"};
const Id kEndswith{"endswith"};
const Id kQueueClass{"Queue"};
const Id kThreadClass{"Thread"};
const Id kTarget{"target"};
const Id kArgs{"args"};
const Id kStart{"start"};
const Id kAppend{"append"};
const Id kRemove{"remove"};
const Id kIsAlive{"is_alive"};
const Id kSleep{"sleep"};
const Id kEmpty{"empty"};
const Id kGet{"get"};
const Id kFormat{"format"};
const Id kCsvUrlKeyword{"csv_url"};
const Id kException{"exception"};
const Id kArgumentTypeError{"ArgumentTypeError"};
const Id kCheckInit{"check_init"};
const Id kCheckYaml{"check_yaml"};
const Id kCheckPython{"check_python"};
const Id kWaitForThreadSlot{"wait_for_thread_slot"};

// Texts of the arguments the constructor declares.
const Id kOptional{"?"};
const Id kStore{"store"};
const Id kStoreTrue{"store_true"};
const Id kCurrentDirectory{"."};
const Id kPathHelp{"Path to start searching for files"};
const Id kInitOption{"--init"};
const Id kInitHelp{"Only process __init__.py files"};
const Id kPythonOption{"--python"};
const Id kPythonHelp{"Only process Python files"};
const Id kYamlOption{"--yaml"};
const Id kYamlHelp{"Only process YAML files"};
const Id kThreadsOption{"--threads"};
const Id kThreadsHelp{"Max number of threads to run while processing files (default "};
const Id kClosingParenthesis{")"};

// File names as discovery compares them, lower-cased.
const Id kYamlSuffix{".yaml"};
const Id kYmlSuffix{".yml"};
const Id kPySuffix{".py"};
const Id kInitFile{"__init__.py"};

const Id kFailureSuffix{": Exception processing file"};

const Id kClosing{
    "The upcoming changes in abstraction organization will align the tokens values\n"
    "of OS, platform, and model for devices. The file\n"
    "{csv_url}\n"
    "defines the known values. The above suggestions are using this file to provide\n"
    "the most likely changes required. Please compare any unknown values with the\n"
    "values in the file, and contribute any missing values to ensure the organization\n"
    "of the Tamsu libraries remains in sync.\n"};

py::object small_int(long value) { return checked(PyLong_FromLong(value)); }

// ---------------------------------------------------------------------------
// Constructor

// The `--threads` converter: an int, refused below 1 so that the pool always has room for a
// worker. It is named "int" so that argparse words a value that is no number exactly as for a
// plain int argument.
py::object thread_limit(const tamsu::Bound& b) {
    py::object limit = tamsu::call(tamsu::global(b.globals(), kInt), {b[0]});
    if (tamsu::less_than(limit, small_int(1))) {
        py::object argparse = tamsu::import_top(b.globals(), "argparse");
        py::object error = tamsu::attr(argparse, kArgumentTypeError);
        PyErr_SetString(error.ptr(), "must be at least 1");
        throw py::error_already_set();
    }
    return limit;
}

// self.parser.add_argument(name, **keywords)
void add_argument(const py::object& self, const Id& name,
                  std::initializer_list<std::pair<const Id*, py::handle>> keywords) {
    py::object add = tamsu::attr(tamsu::attr(self, kParser), kAddArgument);
    tamsu::call_kw(add, {name}, keywords);
}

// Closure: the class cell (for super()) and the --threads converter.
py::object init(const tamsu::Bound& b) {
    const py::dict& g = b.globals();
    const py::object& self = b[0];
    tamsu::call_with(tamsu::super_attr(b.closure(0), self, kInitMethod), b.rest, b.kwrest);

    add_argument(self, kPath,
                 {{&kNargs, kOptional},
                  {&kAction, kStore},
                  {&kType, tamsu::global(g, kStr)},
                  {&kDefault, kCurrentDirectory},
                  {&kHelp, kPathHelp}});
    add_argument(self, kInitOption, {{&kAction, kStoreTrue}, {&kHelp, kInitHelp}});
    add_argument(self, kPythonOption, {{&kAction, kStoreTrue}, {&kHelp, kPythonHelp}});
    add_argument(self, kYamlOption, {{&kAction, kStoreTrue}, {&kHelp, kYamlHelp}});
    py::object max_threads = tamsu::global(g, kMaxThreads);
    py::str help = tamsu::concat(
        {kThreadsHelp, tamsu::fmt(tamsu::global(g, kMaxThreads)), kClosingParenthesis});
    add_argument(
        self, kThreadsOption,
        {{&kType, b.closure(1)}, {&kDefault, max_threads}, {&kAction, kStore}, {&kHelp, help}});

    tamsu::set_attr(self, kTokenPaths, checked(PyDict_New()));
    tamsu::set_attr(self, kThreads, checked(PyList_New(0)));
    return py::none();
}

// ---------------------------------------------------------------------------
// File discovery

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

// for root, dirs, files in os.walk(start): the files that are regular files, by kind.
// os.path.join and os.path.isfile are looked up once per walk, at its first file.
Discovered discover(const py::dict& g, const py::object& args) {
    Discovered found;
    Sorter sorter;
    py::object walk = tamsu::attr(tamsu::global(g, kOsModule), kWalk);
    py::object entries =
        checked(PyObject_GetIter(tamsu::call(walk, {tamsu::attr(args, kPath)}).ptr()));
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
                py::object os_path = tamsu::attr(tamsu::global(g, kOsModule), kPath);
                join = tamsu::attr(os_path, kJoin);
                isfile = tamsu::attr(os_path, kIsfile);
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

// ---------------------------------------------------------------------------
// run

void log_count(const py::dict& g, std::size_t count, const char* kind) {
    tamsu::log(g, tamsu::kInfo, "Found " + std::to_string(count) + " " + kind);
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

py::object new_queue(const py::dict& g) {
    return tamsu::call(tamsu::attr(tamsu::global(g, kQueueModule), kQueueClass));
}

py::object run(const tamsu::Bound& b) {
    const py::dict& g = b.globals();
    const py::object& self = b[0];
    const py::object& args = b[1];
    tamsu::set_attr(self, kMaxThreadsAttr, tamsu::attr(args, kThreads));
    // With no room in the pool, wait_for_thread_slot could never return.
    if (tamsu::less_than(tamsu::attr(self, kMaxThreadsAttr), small_int(1))) {
        throw py::value_error("--threads must be at least 1");
    }
    tamsu::call(tamsu::global(g, kReadTokens));

    bool init_flag = tamsu::truthy(tamsu::attr(args, kInitFlag));
    bool python_flag = tamsu::truthy(tamsu::attr(args, kPythonFlag));
    bool yaml_flag = tamsu::truthy(tamsu::attr(args, kYamlFlag));
    if (!init_flag && !python_flag && !yaml_flag) init_flag = python_flag = yaml_flag = true;

    tamsu::log(g, tamsu::kInfo, "Discovering files...");
    Discovered found = discover(g, args);
    if (init_flag) log_count(g, found.init_files.size(), "__init__.py files");
    if (python_flag) log_count(g, found.python_files.size(), "Python files");
    if (yaml_flag) log_count(g, found.yaml_files.size(), "YAML files");

    py::object init_queue = new_queue(g);
    if (init_flag) {
        for (const auto& init_file : found.init_files) {
            tamsu::call_method(self, kCheckInit, {init_file, init_queue});
        }
    }
    py::object yaml_queue = new_queue(g);
    if (yaml_flag) start_workers(g, self, kCheckYaml, found.yaml_files, yaml_queue);
    py::object python_queue = new_queue(g);
    if (python_flag) start_workers(g, self, kCheckPython, found.python_files, python_queue);

    py::object threads = checked(PyObject_GetIter(tamsu::attr(self, kThreads).ptr()));
    while (PyObject* thread = PyIter_Next(threads.ptr())) {
        tamsu::call_method(py::reinterpret_steal<py::object>(thread), kJoin);
    }
    if (PyErr_Occurred()) throw py::error_already_set();

    for (const py::object* queue : {&init_queue, &yaml_queue, &python_queue}) {
        while (!tamsu::truthy(tamsu::call_method(*queue, kEmpty))) {
            py::object warning = tamsu::attr(tamsu::global(g, kLogger), tamsu::kWarning);
            tamsu::call(warning, {tamsu::call_method(*queue, kGet)});
        }
    }
    py::object info = tamsu::attr(tamsu::global(g, kLogger), tamsu::kInfo);
    py::object closing = tamsu::call_kw(tamsu::attr(kClosing, kFormat), {},
                                        {{&kCsvUrlKeyword, tamsu::global(g, kCsvUrl)}});
    tamsu::call(info, {closing});
    return py::none();
}

// ---------------------------------------------------------------------------
// wait_for_thread_slot

// len(self.threads) >= self.max_threads
bool pool_full(const py::object& self) {
    const Py_ssize_t count = PyObject_Size(tamsu::attr(self, kThreads).ptr());
    if (count < 0) throw py::error_already_set();
    return tamsu::compare(checked(PyLong_FromSsize_t(count)), tamsu::attr(self, kMaxThreadsAttr),
                          Py_GE);
}

py::object wait_for_thread_slot(const tamsu::Bound& b) {
    const py::dict& g = b.globals();
    const py::object& self = b[0];
    while (pool_full(self)) {
        tamsu::call_method(tamsu::global(g, kTimeModule), kSleep,
                           {checked(PyFloat_FromDouble(0.1))});
        // for thread in self.threads[:]
        py::object whole = checked(PySlice_New(nullptr, nullptr, nullptr));
        py::object copy = tamsu::get_item(tamsu::attr(self, kThreads), whole);
        py::object threads = checked(PyObject_GetIter(copy.ptr()));
        while (PyObject* next = PyIter_Next(threads.ptr())) {
            auto thread = py::reinterpret_steal<py::object>(next);
            tamsu::call_method(thread, kJoin, {small_int(0)});
            if (!tamsu::truthy(tamsu::call_method(thread, kIsAlive))) {
                tamsu::call_method(tamsu::attr(self, kThreads), kRemove, {thread});
            }
        }
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    return py::none();
}

// ---------------------------------------------------------------------------
// except_log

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

// inner(*args), closure (f,): f(*args), logging an Exception instead of raising it.
py::object inner(const tamsu::Bound& b) {
    try {
        return tamsu::call_with(b.closure(0), b.rest, py::handle());
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) throw;
        log_checker_failure(b.globals(), error, b.rest);
        return py::none();
    }
}

py::object except_log(const tamsu::Bound& b) {
    tamsu::FunctionInfo info = tamsu::function_info(b.globals(), "inner");
    info.qualname = "except_log.<locals>.inner";
    return tamsu::make_function(info, tamsu::Signature{{}, true, false}, inner, b.globals(),
                                {b[0]});
}

}  // namespace

py::object make_init(const py::dict& globals, const tamsu::ClassCell& cell) {
    py::object converter = tamsu::make_function(
        tamsu::function_info(globals, "int"), tamsu::Signature{{{"value"}}}, thread_limit, globals);
    return tamsu::make_function(tamsu::method_info(globals, kCommandClass, "__init__"),
                                tamsu::Signature{{{"self"}}, true, true}, init, globals,
                                {cell, converter});
}

py::object make_run(const py::dict& globals) {
    return tamsu::make_function(tamsu::method_info(globals, kCommandClass, "run"),
                                tamsu::Signature{{{"self"}, {"args"}}}, run, globals);
}

py::object make_wait_for_thread_slot(const py::dict& globals) {
    return tamsu::make_function(
        tamsu::method_info(
            globals, kCommandClass, "wait_for_thread_slot",
            std::string("\n        Block until an existing thread is finished if "
                        "the max number of threads\n        already exist\n        ")),
        tamsu::Signature{{{"self"}}}, wait_for_thread_slot, globals);
}

py::object make_except_log(const py::dict& globals) {
    return tamsu::make_function(tamsu::function_info(globals, "except_log"),
                                tamsu::Signature{{{"f"}}}, except_log, globals);
}

}  // namespace abstract
