// MigrateAbstractCommand's __init__, run and wait_for_thread_slot, and the decorator except_log.
//
// Module globals and the command's own attributes are read through their Ids. What runs once
// per command (declaring the arguments, reading them, starting the walk, the headers and the
// closing message) names the attributes of other objects (the parser, the parsed arguments,
// os.path) and keywords as text; the loops that run once per file, per worker thread or per
// piece of advice use Ids only, and vectorcall.
#include "command.hpp"

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ascii.hpp"
#include "names.hpp"

namespace abstract {

namespace {

using tamsu::Id;

// Names of the loops over files, worker threads and advice.
const Id kThreads{"threads"};
const Id kMaxThreadsAttr{"max_threads"};
const Id kEndswith{"endswith"};
const Id kWaitForThreadSlot{"wait_for_thread_slot"};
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
const Id kInner{"inner"};  // the function that except_log returns

}  // namespace

// ---------------------------------------------------------------------------
// __init__(self, *args, **kwargs)

namespace {

// The `--threads` converter int(value), refused below 1 so that the pool always has room for
// a worker. It is named "int" so that argparse words a value that is no number exactly as for
// a plain int argument.
struct ThreadLimitArgs {
    static tamsu::Signature signature() { return {{{"value"}}}; }
    explicit ThreadLimitArgs(const tamsu::Bound& b) : value(b[0]) {}
    const py::object& value;
};

py::object thread_limit(const tamsu::Bound& b) {
    const ThreadLimitArgs a(b);
    py::object limit = tamsu::call(tamsu::global(b.globals(), kInt), {a.value});
    if (tamsu::less_than(limit, py::int_(1))) {
        py::object argparse = tamsu::import_top(b.globals(), "argparse");
        tamsu::raise(tamsu::attr(argparse, "ArgumentTypeError"), py::str("must be at least 1"));
    }
    return limit;
}

// self.parser.add_argument(*names, **options)
void add_argument(const py::object& self, std::initializer_list<py::handle> names,
                  std::initializer_list<tamsu::Keyword<const char*>> options) {
    py::object parser = tamsu::attr(self, "parser");
    tamsu::call_kw(tamsu::attr(parser, "add_argument"), names, options);
}

py::object init(const tamsu::Bound& b) {
    const tamsu::SelfAndRestArgs a(b);
    py::handle class_cell = b.closure(0);
    py::handle thread_limit_type = b.closure(1);
    const py::dict& g = b.globals();
    tamsu::call_with(tamsu::super_attr(class_cell, a.self, tamsu::kInitMethod), a.args, a.kwargs);

    add_argument(a.self, {py::str("path")},
                 {{"nargs", py::str("?")},
                  {"action", py::str("store")},
                  {"type", tamsu::global(g, tamsu::kStr)},
                  {"default", py::str(".")},
                  {"help", py::str("Path to start searching for files")}});
    add_argument(
        a.self, {py::str("--init")},
        {{"action", py::str("store_true")}, {"help", py::str("Only process __init__.py files")}});
    add_argument(
        a.self, {py::str("--python")},
        {{"action", py::str("store_true")}, {"help", py::str("Only process Python files")}});
    add_argument(a.self, {py::str("--yaml")},
                 {{"action", py::str("store_true")}, {"help", py::str("Only process YAML files")}});
    py::object max_threads = tamsu::global(g, kMaxThreads);
    add_argument(
        a.self, {py::str("--threads")},
        {{"type", thread_limit_type},
         {"default", max_threads},
         {"action", py::str("store")},
         {"help", tamsu::format("Max number of threads to run while processing files (default {})",
                                {max_threads})}});

    tamsu::set_attr(a.self, kTokenPaths, tamsu::new_dict());
    tamsu::set_attr(a.self, kThreads, tamsu::new_list());
    return py::none();
}

}  // namespace

tamsu::ClassAttr make_init(const py::dict& globals, const tamsu::ClassCell& cell) {
    py::object thread_limit_type = tamsu::make_function(
        tamsu::function_info(globals, kInt), ThreadLimitArgs::signature(), thread_limit, globals);
    return tamsu::method(globals, kCommandClass, tamsu::kInitMethod,
                         tamsu::SelfAndRestArgs::signature(), init, std::nullopt,
                         {cell, thread_limit_type});
}

// ---------------------------------------------------------------------------
// File discovery

namespace {

enum class Kind { kIgnored, kYaml, kInit, kPython };

// Whether `chars`, lower-cased, ends with `suffix` (lower-case).
bool ends_with_lowered(std::string_view chars, std::string_view suffix) {
    if (chars.size() < suffix.size()) return false;
    const std::size_t start = chars.size() - suffix.size();
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        if (ascii_lower(chars[start + i]) != suffix[i]) return false;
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
        if (std::optional<std::string_view> chars = ascii_chars(name)) {
            if (ends_with_lowered(*chars, ".yaml") || ends_with_lowered(*chars, ".yml")) {
                return Kind::kYaml;
            }
            if (chars->size() == 11 && ends_with_lowered(*chars, "__init__.py")) return Kind::kInit;
            return ends_with_lowered(*chars, ".py") ? Kind::kPython : Kind::kIgnored;
        }
        py::object lowered = tamsu::call_method(name, kLower);
        if (!yaml_suffixes_) {
            yaml_suffixes_ = tamsu::checked(PyTuple_Pack(2, kYamlSuffix.ptr(), kYmlSuffix.ptr()));
        }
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
    py::object walk = tamsu::attr(tamsu::global(g, tamsu::kOs), "walk");
    py::object join, isfile;
    tamsu::for_each(tamsu::call(walk, {tamsu::attr(args, "path")}), [&](py::object entry) {
        py::object root, files;
        if (PyTuple_CheckExact(entry.ptr()) && PyTuple_GET_SIZE(entry.ptr()) == 3) {
            root = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(entry.ptr(), 0));
            files = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(entry.ptr(), 2));
        } else {
            std::vector<py::object> parts = tamsu::unpack(entry, 3);
            root = std::move(parts[0]);
            files = std::move(parts[2]);
        }
        tamsu::for_each(files, [&](const py::object& name) {
            if (!join) {
                py::object os_path = tamsu::attr(tamsu::global(g, tamsu::kOs), "path");
                join = tamsu::attr(os_path, "join");
                isfile = tamsu::attr(os_path, "isfile");
            }
            py::object path = tamsu::call(join, {root, name});
            if (!tamsu::truthy(tamsu::call(isfile, {path}))) return;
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
        });
    });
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
        py::object thread_class = tamsu::attr(tamsu::global(g, kThreadingModule), tamsu::kThread);
        py::object target = tamsu::attr(self, checker);
        py::object thread_args = tamsu::checked(PyTuple_Pack(2, file.ptr(), queue.ptr()));
        py::object thread = tamsu::call_kw(
            thread_class, {}, {{&tamsu::kTarget, target}, {&tamsu::kArgs, thread_args}});
        tamsu::call_method(thread, tamsu::kStart);
        tamsu::call_method(tamsu::attr(self, kThreads), kAppend, {thread});
    }
}

// for thread in self.threads: thread.join()
void join_threads(const py::object& self) {
    tamsu::for_each(tamsu::attr(self, kThreads),
                    [](const py::object& thread) { tamsu::call_method(thread, tamsu::kJoin); });
}

// while not queue.empty(): logger.warning(queue.get())
void log_advice(const py::dict& g, const py::object& queue) {
    while (!tamsu::truthy(tamsu::call_method(queue, kEmptyMethod))) {
        tamsu::log(g, tamsu::kWarning, [&] { return tamsu::call_method(queue, tamsu::kGet); });
    }
}

void log_count(const py::dict& g, std::size_t count, const char* kind) {
    tamsu::log(g, tamsu::kInfo, "Found " + std::to_string(count) + " " + kind);
}

constexpr const char* kClosing =
    "The upcoming changes in abstraction organization will align the tokens values\n"
    "of OS, platform, and model for devices. The file\n"
    "{}\n"
    "defines the known values. The above suggestions are using this file to provide\n"
    "the most likely changes required. Please compare any unknown values with the\n"
    "values in the file, and contribute any missing values to ensure the organization\n"
    "of the Tamsu libraries remains in sync.\n";

// run(self, args)
struct RunArgs {
    static tamsu::Signature signature() { return {{{"self"}, {"args"}}}; }
    explicit RunArgs(const tamsu::Bound& b) : self(b[0]), args(b[1]) {}
    const py::object& self;
    const py::object& args;
};

py::object run(const tamsu::Bound& b) {
    const RunArgs a(b);
    const py::dict& g = b.globals();
    tamsu::set_attr(a.self, kMaxThreadsAttr, tamsu::attr(a.args, "threads"));
    // With no room in the pool, wait_for_thread_slot could never return.
    if (tamsu::less_than(tamsu::attr(a.self, kMaxThreadsAttr), py::int_(1))) {
        tamsu::raise(PyExc_ValueError, py::str("--threads must be at least 1"));
    }
    tamsu::call(tamsu::global(g, kReadTokens));

    bool init_flag = tamsu::truthy(tamsu::attr(a.args, "init"));
    bool python_flag = tamsu::truthy(tamsu::attr(a.args, "python"));
    bool yaml_flag = tamsu::truthy(tamsu::attr(a.args, "yaml"));
    if (!init_flag && !python_flag && !yaml_flag) init_flag = python_flag = yaml_flag = true;

    tamsu::log(g, tamsu::kInfo, "Discovering files...");
    Discovered found = discover(g, a.args);
    if (init_flag) log_count(g, found.init_files.size(), "__init__.py files");
    if (python_flag) log_count(g, found.python_files.size(), "Python files");
    if (yaml_flag) log_count(g, found.yaml_files.size(), "YAML files");

    py::object init_queue = tamsu::call_method(tamsu::global(g, kQueueModule), "Queue");
    if (init_flag) check_inits(a.self, found.init_files, init_queue);
    py::object yaml_queue = tamsu::call_method(tamsu::global(g, kQueueModule), "Queue");
    if (yaml_flag) start_workers(g, a.self, kCheckYaml, found.yaml_files, yaml_queue);
    py::object python_queue = tamsu::call_method(tamsu::global(g, kQueueModule), "Queue");
    if (python_flag) start_workers(g, a.self, kCheckPython, found.python_files, python_queue);

    join_threads(a.self);
    for (const py::object* queue : {&init_queue, &yaml_queue, &python_queue}) {
        log_advice(g, *queue);
    }
    tamsu::log(g, tamsu::kInfo,
               [&] { return tamsu::format(kClosing, {tamsu::global(g, kCsvUrl)}); });
    return py::none();
}

}  // namespace

tamsu::ClassAttr make_run(const py::dict& globals) {
    return tamsu::method(globals, kCommandClass, tamsu::kRun, RunArgs::signature(), run);
}

// ---------------------------------------------------------------------------
// wait_for_thread_slot(self)

namespace {

// len(self.threads) >= self.max_threads
bool pool_full(const py::object& self) {
    py::object count =
        tamsu::checked(PyLong_FromSsize_t(tamsu::length(tamsu::attr(self, kThreads))));
    return tamsu::greater_or_equal(count, tamsu::attr(self, kMaxThreadsAttr));
}

struct WaitForThreadSlotArgs {
    static tamsu::Signature signature() { return {{{"self"}}}; }
    explicit WaitForThreadSlotArgs(const tamsu::Bound& b) : self(b[0]) {}
    const py::object& self;
};

py::object wait_for_thread_slot(const tamsu::Bound& b) {
    const WaitForThreadSlotArgs a(b);
    const py::dict& g = b.globals();
    const py::float_ pause(0.1);
    const py::int_ no_wait(0);
    while (pool_full(a.self)) {
        tamsu::call_method(tamsu::global(g, tamsu::kTime), kSleep, {pause});
        // for thread in self.threads[:]
        py::object whole = tamsu::checked(PySlice_New(nullptr, nullptr, nullptr));
        tamsu::for_each(
            tamsu::get_item(tamsu::attr(a.self, kThreads), whole), [&](const py::object& thread) {
                tamsu::call_method(thread, tamsu::kJoin, {no_wait});
                if (!tamsu::truthy(tamsu::call_method(thread, kIsAlive))) {
                    tamsu::call_method(tamsu::attr(a.self, kThreads), kRemove, {thread});
                }
            });
    }
    return py::none();
}

}  // namespace

tamsu::ClassAttr make_wait_for_thread_slot(const py::dict& globals) {
    return tamsu::method(globals, kCommandClass, kWaitForThreadSlot,
                         WaitForThreadSlotArgs::signature(), wait_for_thread_slot,
                         std::string("\n        Block until an existing thread is finished if "
                                     "the max number of threads\n        already exist\n        "));
}

// ---------------------------------------------------------------------------
// except_log(f), and the wrapper inner(*args) it returns

namespace {

// The except block of inner: logger.exception(f"{args[1]}: Exception processing file"), with
// `error` the exception being handled meanwhile, as inside the block.
void log_checker_failure(const py::dict& g, const py::error_already_set& error,
                         const py::tuple& args) {
    tamsu::Handling handling(error);
    tamsu::log(g, kException, [&] {
        return tamsu::concat({tamsu::fmt(tamsu::get_item(args, 1)), kFailureSuffix});
    });
}

// inner(*args)
struct InnerArgs {
    static tamsu::Signature signature() { return {{}, tamsu::Rest::kArgs}; }
    explicit InnerArgs(const tamsu::Bound& b) : args(b.rest) {}
    const py::tuple& args;
};

// f(*args), logging an Exception instead of raising it. The logging runs after the C++ catch
// block has ended (gate.hpp).
py::object inner(const tamsu::Bound& b) {
    const InnerArgs a(b);
    py::handle f = b.closure(0);
    py::object result;
    std::optional<py::error_already_set> failure =
        tamsu::caught(PyExc_Exception, [&] { result = tamsu::call_with(f, a.args, py::handle()); });
    if (!failure) return result;
    log_checker_failure(b.globals(), *failure, a.args);
    return py::none();
}

// except_log(f)
struct ExceptLogArgs {
    static tamsu::Signature signature() { return {{{"f"}}}; }
    explicit ExceptLogArgs(const tamsu::Bound& b) : f(b[0]) {}
    const py::object& f;
};

py::object except_log(const tamsu::Bound& b) {
    const ExceptLogArgs a(b);
    tamsu::FunctionInfo info = tamsu::function_info(b.globals(), kInner);
    info.qualname = std::string(kExceptLog.text()) + ".<locals>." + kInner.text();
    return tamsu::make_function(info, InnerArgs::signature(), inner, b.globals(), {a.f});
}

}  // namespace

py::object make_except_log(const py::dict& globals) {
    return tamsu::make_function(tamsu::function_info(globals, kExceptLog),
                                ExceptLogArgs::signature(), except_log, globals);
}

}  // namespace abstract
