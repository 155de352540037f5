/*
 * Decides, from the running interpreter's state, whether a checked file may be read natively or
 * must go through Python's own open(), and resolves module names as the module's code would.
 * native_read_path needs an exact str path, the interpreter's own open and a UTF-8 default
 * encoding, then raises the "open" audit event; python_readlines is the fallback, run as a
 * with-block.
 */
#include "source_file.hpp"

#include <fcntl.h>

namespace abstract {

namespace {

bool flag_set(const py::handle& flags, const char* name) {
    return py::cast<long>(flags.attr(name)) != 0;
}

// What open() decodes with when no encoding is given is UTF-8.
bool default_encoding_is_utf8() {
    py::object flags = py::module_::import("sys").attr("flags");
    // Under -X warn_default_encoding, open() warns; let it.
    if (flag_set(flags, "warn_default_encoding")) return false;
    // UTF-8 mode makes open() use UTF-8 whatever the locale says.
    if (flag_set(flags, "utf8_mode")) return true;
    py::object encoding = py::module_::import("locale").attr("getencoding")();
    // codecs.lookup normalises aliases, so a locale encoding spelled "UTF8" or "utf_8" still
    // compares equal to "utf-8".
    py::object codec = py::module_::import("codecs").attr("lookup")(encoding);
    return py::str(codec.attr("name")).cast<std::string>() == "utf-8";
}

}  // namespace

py::object resolve_name(const py::dict& globals, const char* name) {
    py::str key(name);
    // Borrowed reference; null means either missing or failed, and PyErr_Occurred tells the two
    // apart.
    PyObject* value = PyDict_GetItemWithError(globals.ptr(), key.ptr());
    if (value != nullptr) return py::reinterpret_borrow<py::object>(value);
    if (PyErr_Occurred()) throw py::error_already_set();
    py::object builtins = py::module_::import("builtins");
    if (py::hasattr(builtins, key)) return builtins.attr(key);
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    throw py::error_already_set();
}

bool is_shipped_pattern(const py::dict& globals, const char* name, const char* text) {
    PyObject* value = PyDict_GetItemWithError(globals.ptr(), py::str(name).ptr());
    if (value == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    py::handle pattern(value);
    py::module_ re = py::module_::import("re");
    if (!py::type::handle_of(pattern).is(re.attr("Pattern"))) return false;
    py::object source = pattern.attr("pattern");
    // Compared as code points: a text that UTF-8 cannot encode is just another pattern.
    if (!PyUnicode_CheckExact(source.ptr()) ||
        PyUnicode_CompareWithASCIIString(source.ptr(), text) != 0) {
        return false;
    }
    // A str pattern compiled without flags carries re.UNICODE alone.
    return pattern.attr("flags").equal(re.attr("UNICODE"));
}

std::optional<std::string> native_read_path(const py::dict& globals, const py::handle& file_path) {
    if (!PyUnicode_CheckExact(file_path.ptr())) return std::nullopt;
    // A global or builtin open that is not io.open may behave differently, so such a module keeps
    // its own open.
    if (!resolve_name(globals, "open").is(py::module_::import("io").attr("open"))) {
        return std::nullopt;
    }
    if (!default_encoding_is_utf8()) return std::nullopt;
    // The file-system encoding and error handler give the bytes open() would hand to the OS.
    PyObject* encoded = PyUnicode_EncodeFSDefault(file_path.ptr());
    if (encoded == nullptr) {
        // Not encodable: open() raises it in its own words.
        PyErr_Clear();
        return std::nullopt;
    }
    py::bytes raw = py::reinterpret_steal<py::bytes>(encoded);
    std::string path = raw;
    // open() rejects an embedded NUL with its own error, while the C path would silently end at
    // it.
    if (path.find('\0') != std::string::npos) return std::nullopt;
    // Raised only after every check has passed, so falling back to open() never raises the event
    // twice.
    if (PySys_Audit("open", "Osi", file_path.ptr(), "r", O_RDONLY | O_CLOEXEC) < 0) {
        throw py::error_already_set();
    }
    return path;
}

py::object python_readlines(const py::dict& globals, const py::handle& file_path) {
    py::object file = resolve_name(globals, "open")(file_path, "r");
    // Looked up before __enter__, in the order the with statement uses.
    py::object exit = file.attr("__exit__");
    py::object entered = file.attr("__enter__")();
    py::object lines;
    try {
        lines = entered.attr("readlines")();
    } catch (py::error_already_set& error) {
        // A file object's __exit__ closes it and never swallows the error.
        exit(error.type(), error.value(), error.trace());
        throw;
    }
    exit(py::none(), py::none(), py::none());
    return lines;
}

}  // namespace abstract
