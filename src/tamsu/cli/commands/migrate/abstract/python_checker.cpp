#include "python_checker.hpp"

#include <initializer_list>
#include <string>

#include "pyhelpers.hpp"
#include "scan.hpp"
#include "source_file.hpp"

namespace abstract {

namespace {

const char* const CHECK_PYTHON_DOC =
    "\n        Parse a Python file to search for any model strings given as platforms\n        ";

const char* const VARIABLE_REFS_LINE =
    "    Please ensure references to platform are being assigned/compared with correct variable "
    "values";

// The legacy device (special-case rows 1 and 2) and what replaced it.
const char* const LEGACY_NOTICE =
    "    os='velkar', platform='velkarx' has been updated to os='ostrel', platform='strata', "
    "model='veka1'";

using tamsu::contains;
using tamsu::not_equal;
using tamsu::truthy;

// f"{value}"
py::str fmt(const py::handle& value) {
    PyObject* result = PyObject_Format(value.ptr(), nullptr);
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(result);
}

py::str join(const char* separator, const py::handle& items) {
    return py::str(separator).attr("join")(items);
}

// Joins texts in Python, so that every code point of a value stays as it is.
py::str cat(std::initializer_list<py::object> pieces) {
    py::list items;
    for (const py::object& piece : pieces) items.append(piece);
    return join("", items);
}

struct Findings {
    py::list suggestions;
    bool var_platform_refs = false;
    bool refs_velkar = false;
};

// A quoted value, its quotes already stripped: its P and U lines.
void add_quoted_value(const py::dict& globals, Findings& found, std::size_t line_no,
                      const py::object& match) {
    py::object tokens = resolve_name(globals, "compute_tokens")(match);
    py::str line = fmt(py::int_(line_no));
    if (contains(tokens, "platform") && not_equal(tokens["platform"], match)) {
        py::object new_platform = tokens["platform"];
        if (py::isinstance<py::list>(new_platform)) new_platform = join(" or ", new_platform);
        const char* tail = contains(tokens, "pid")        ? "\n      or platform -> pid"
                           : contains(tokens, "submodel") ? "\n      or platform -> submodel"
                           : contains(tokens, "model")    ? "\n      or platform -> model"
                                                          : "";
        found.suggestions.append(cat({py::str("    line "), line, py::str(": "), fmt(match),
                                      py::str(" -> "), fmt(new_platform), py::str(tail)}));
    }
    if (contains(tokens, "unknown")) {
        found.suggestions.append(cat({py::str("    line "), line, py::str(": Please ensure \""),
                                      fmt(tokens["unknown"]), py::str("\" is a valid platform")}));
    }
}

// Native read and scan when they give what the interpreter would; false otherwise.
bool scan_natively(const py::dict& globals, const py::handle& file_path, Findings& found) {
    if (!is_shipped_pattern(globals, "PYTHON_PLATFORM_MATCH", PLATFORM_PATTERN_TEXT) ||
        !is_shipped_pattern(globals, "PYTHON_VELKAR_MATCH", VELKAR_PATTERN_TEXT)) {
        return false;
    }
    std::optional<std::string> path = native_read_path(globals, file_path);
    if (!path) return false;
    bool read = false;
    PythonSourceScan scan;
    {
        // Checker threads read and scan their files in parallel.
        py::gil_scoped_release release;
        std::string text;
        read = read_utf8_text(*path, text);
        if (read) scan = scan_python_source(text);
    }
    if (!read) return false;
    for (QuotedValue& quoted : scan.quoted) {
        add_quoted_value(globals, found, quoted.line_no, py::str(quoted.value));
    }
    found.var_platform_refs = scan.var_platform_refs;
    found.refs_velkar = scan.refs_velkar;
    return true;
}

// The same through the interpreter: its open() and the module's current patterns.
void scan_through_python(const py::dict& globals, const py::handle& file_path, Findings& found) {
    py::object lines = python_readlines(globals, file_path);
    std::size_t line_no = 0;
    py::str double_quote("\""), single_quote("'"), quotes("'\"");
    py::list booleans;
    booleans.append("True");
    booleans.append("False");
    for (py::handle line : lines) {
        ++line_no;
        py::object matches = resolve_name(globals, "PYTHON_PLATFORM_MATCH").attr("findall")(line);
        for (py::handle item : matches) {
            py::object match = py::reinterpret_borrow<py::object>(item);
            if (truthy(match.attr("startswith")(double_quote)) ||
                truthy(match.attr("startswith")(single_quote))) {
                add_quoted_value(globals, found, line_no, match.attr("strip")(quotes));
            } else if (!contains(booleans, match)) {
                found.var_platform_refs = true;
            }
        }
        if (truthy(resolve_name(globals, "PYTHON_VELKAR_MATCH").attr("search")(line))) {
            found.refs_velkar = true;
        }
    }
}

py::object check_python(const py::dict& globals, const tamsu::Bound& args) {
    const py::object& file_path = args[1];
    const py::object& msg_queue = args[2];
    Findings found;
    if (!scan_natively(globals, file_path, found)) scan_through_python(globals, file_path, found);
    if (found.var_platform_refs) found.suggestions.append(VARIABLE_REFS_LINE);
    if (found.refs_velkar) found.suggestions.append(LEGACY_NOTICE);
    if (found.suggestions.empty()) return py::none();
    msg_queue.attr("put")(
        cat({fmt(file_path), py::str("\n"), join("\n", found.suggestions), py::str("\n")}));
    return py::none();
}

}  // namespace

py::object make_check_python(const py::dict& globals) {
    return tamsu::make_function(
        tamsu::method_info(globals, "MigrateAbstractCommand", "check_python",
                           std::string(CHECK_PYTHON_DOC)),
        tamsu::Signature{{{"self"}, {"file_path"}, {"msg_queue"}}},
        [globals](const tamsu::Bound& args) { return check_python(globals, args); });
}

}  // namespace abstract
