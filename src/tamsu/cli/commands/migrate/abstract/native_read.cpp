// The native-read policy (see native_read.hpp).
#include "native_read.hpp"

#include <fcntl.h>

namespace abstract {

namespace {

const tamsu::Id kPatternText{"pattern"};
const tamsu::Id kFlags{"flags"};

// The interpreter's own objects that the decision compares with or calls, and the flags of its
// configuration. None of them can change while the process lives, so they are taken once, at
// first use, and kept for good.
struct Interpreter {
    PyObject* open;              // the built-in open
    PyTypeObject* pattern_type;  // re.Pattern
    PyObject* unicode_flag;      // re.UNICODE, all that a str pattern compiled without flags has
    PyObject* getencoding;       // locale.getencoding: the encoding open() uses by default
    PyObject* codec_lookup;      // codecs.lookup
    bool utf8_mode;              // sys.flags.utf8_mode
    bool warn_default_encoding;  // sys.flags.warn_default_encoding
};

// A new reference to `name` from `module` (from module import name).
PyObject* module_attr(const py::dict& globals, const char* module, const char* name) {
    return tamsu::import_from(globals, module, name).release().ptr();
}

bool flag_set(py::handle flags, const char* name) {
    return tamsu::truthy(tamsu::attr(flags, name));
}

const Interpreter& interpreter(const py::dict& globals) {
    static const Interpreter* taken = nullptr;
    if (taken != nullptr) return *taken;
    // Imports may let another thread run, which may get here too: the first to finish wins.
    py::object flags = py::reinterpret_steal<py::object>(module_attr(globals, "sys", "flags"));
    Interpreter found{
        module_attr(globals, "_io", "open"),
        reinterpret_cast<PyTypeObject*>(module_attr(globals, "re", "Pattern")),
        module_attr(globals, "re", "UNICODE"),
        module_attr(globals, "locale", "getencoding"),
        module_attr(globals, "codecs", "lookup"),
        flag_set(flags, "utf8_mode"),
        flag_set(flags, "warn_default_encoding"),
    };
    if (taken == nullptr) {
        taken = new Interpreter(found);
    } else {
        Py_DECREF(found.open);
        Py_DECREF(found.pattern_type);
        Py_DECREF(found.unicode_flag);
        Py_DECREF(found.getencoding);
        Py_DECREF(found.codec_lookup);
    }
    return *taken;
}

// The locale encoding last looked up and whether its codec is UTF-8. The locale can change
// while the process runs (locale.setlocale), so the encoding is asked for at every call; only
// the codec lookup is saved while the name stays the same.
PyObject* g_encoding_name = nullptr;  // owned
bool g_encoding_is_utf8 = false;

// What open() decodes with when no encoding is given is UTF-8.
bool default_encoding_is_utf8(const Interpreter& it) {
    // Under -X warn_default_encoding, open() warns; let it.
    if (it.warn_default_encoding) return false;
    if (it.utf8_mode) return true;
    py::object name = tamsu::call(it.getencoding);
    if (g_encoding_name != nullptr &&
        (name.ptr() == g_encoding_name || (PyUnicode_CheckExact(name.ptr()) &&
                                           PyUnicode_Compare(name.ptr(), g_encoding_name) == 0))) {
        return g_encoding_is_utf8;
    }
    py::object codec = tamsu::call(it.codec_lookup, {name});
    bool utf8 = tamsu::equal(tamsu::attr(codec, tamsu::kName), tamsu::kUtf8);
    PyObject* previous = g_encoding_name;
    g_encoding_name = name.release().ptr();
    g_encoding_is_utf8 = utf8;
    Py_XDECREF(previous);
    return utf8;
}

}  // namespace

bool ShippedPattern::in_place(const py::dict& globals) const {
    // The namespace may hold keys other than str, which compare through their own __eq__.
    py::object found = tamsu::dict_value(globals, name_);
    if (!found) return false;
    PyObject* value = found.ptr();
    if (value == judged_) return shipped_;
    const Interpreter& it = interpreter(globals);
    if (Py_TYPE(value) != it.pattern_type) return false;
    py::object pattern = py::reinterpret_borrow<py::object>(value);
    py::object text = tamsu::attr(pattern, kPatternText);
    // Compared as code points: a text that UTF-8 cannot encode is just another pattern.
    bool shipped = PyUnicode_CheckExact(text.ptr()) &&
                   PyUnicode_CompareWithASCIIString(text.ptr(), text_) == 0 &&
                   tamsu::equal(tamsu::attr(pattern, kFlags), it.unicode_flag);
    // A pattern object cannot change, and the reference kept here keeps its identity from
    // passing to another object.
    PyObject* previous = judged_;
    judged_ = pattern.release().ptr();
    shipped_ = shipped;
    Py_XDECREF(previous);
    return shipped;
}

std::optional<std::string> native_read_path(const py::dict& globals, py::handle file_path) {
    if (!PyUnicode_CheckExact(file_path.ptr())) return std::nullopt;
    const Interpreter& it = interpreter(globals);
    if (tamsu::global(globals, kOpen).ptr() != it.open) return std::nullopt;
    if (!default_encoding_is_utf8(it)) return std::nullopt;
    // A file-system encoding other than UTF-8, Latin-1 or ASCII encodes through its codec,
    // which may be Python code.
    PyObject* encoded = tamsu::gate([&] { return PyUnicode_EncodeFSDefault(file_path.ptr()); });
    if (encoded == nullptr) {
        // Not encodable: open() raises it in its own words.
        PyErr_Clear();
        return std::nullopt;
    }
    py::bytes raw = py::reinterpret_steal<py::bytes>(encoded);
    std::string path(PyBytes_AS_STRING(encoded),
                     static_cast<std::size_t>(PyBytes_GET_SIZE(encoded)));
    if (path.find('\0') != std::string::npos) return std::nullopt;
    // Audit hooks are Python code.
    if (tamsu::gate([&] {
            return PySys_Audit("open", "Osi", file_path.ptr(), "r", O_RDONLY | O_CLOEXEC);
        }) < 0) {
        throw py::error_already_set();
    }
    return path;
}

py::object decode(std::string_view text) {
    return tamsu::checked(
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr));
}

}  // namespace abstract
