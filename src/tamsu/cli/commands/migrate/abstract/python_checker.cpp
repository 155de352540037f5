// check_python: the quoted platform values that a Python source file assigns or compares,
// names used as platforms, and comparisons with the legacy OS.
#include <optional>
#include <string>

#include "checker_ops.hpp"
#include "checkers.hpp"
#include "command.hpp"
#include "matchers.hpp"
#include "native_read.hpp"
#include "patterns.hpp"

namespace abstract {

namespace {

const char* const kCheckPythonDoc =
    "\n        Parse a Python file to search for any model strings given as platforms\n        ";

const ShippedPattern kPlatformMatch{kPythonPlatformMatch, kPlatformPattern};
const ShippedPattern kVelkarMatch{kPythonVelkarMatch, kVelkarPattern};

const tamsu::Id kFindall{"findall"};
const tamsu::Id kStrip{"strip"};
const tamsu::Id kDoubleQuote{"\""};
const tamsu::Id kQuotes{"'\""};
const tamsu::Id kTrueText{"True"};
const tamsu::Id kFalseText{"False"};
const tamsu::Id kLinePrefix{"    line "};
const tamsu::Id kColon{": "};
const tamsu::Id kPidTail{"\n      or platform -> pid"};
const tamsu::Id kSubmodelTail{"\n      or platform -> submodel"};
const tamsu::Id kModelTail{"\n      or platform -> model"};
const tamsu::Id kPleaseEnsure{": Please ensure \""};
// The closing quote of the value, and the rest of the line.
const tamsu::Id kQuoteIsValidPlatform{"\" is a valid platform"};
const tamsu::Id kVariableRefs{
    "    Please ensure references to platform are being assigned/compared with correct variable "
    "values"};
// The legacy device (the legacy OS and platform that compute_tokens knows) and what replaced it.
const tamsu::Id kLegacyNotice{
    "    os='velkar', platform='velkarx' has been updated to os='ostrel', platform='strata', "
    "model='veka1'"};

struct Findings {
    Lines suggestions;
    bool var_platform_refs = false;
    bool refs_velkar = false;
};

// A quoted value, its quotes already stripped, found on the line numbered `line`: its
// platform suggestion and its request to check an unknown value.
void add_quoted_value(const py::dict& g, Findings& found, py::handle line, py::handle match) {
    py::object tokens = tamsu::call(tamsu::global(g, kComputeTokens), {match});
    if (tamsu::contains(tokens, kPlatformKey) &&
        tamsu::not_equal(tamsu::get_item(tokens, kPlatformKey), match)) {
        py::object new_platform = tamsu::get_item(tokens, kPlatformKey);
        if (PyList_Check(new_platform.ptr())) {
            new_platform = tamsu::join(kOrSeparator, new_platform);
        }
        const tamsu::Id& tail = tamsu::contains(tokens, tamsu::kPid)    ? kPidTail
                                : tamsu::contains(tokens, kSubmodelKey) ? kSubmodelTail
                                : tamsu::contains(tokens, kModelKey)    ? kModelTail
                                                                        : tamsu::kEmpty;
        found.suggestions.add(
            {kLinePrefix, line, kColon, tamsu::fmt(match), kArrow, tamsu::fmt(new_platform), tail});
    }
    if (tamsu::contains(tokens, kUnknownKey)) {
        found.suggestions.add({kLinePrefix, line, kPleaseEnsure,
                               tamsu::fmt(tamsu::get_item(tokens, kUnknownKey)),
                               kQuoteIsValidPlatform});
    }
}

py::object line_number_text(std::size_t line_no) {
    return tamsu::checked(PyUnicode_FromFormat("%zu", line_no));
}

// Reads and scans the file natively when that gives what the interpreter would: the module's
// patterns and open are the shipped ones and the file is valid UTF-8. False, with nothing done
// that Python could see but the "open" audit event, when the interpreter must do it instead.
bool scan_natively(const py::dict& g, py::handle file_path, Findings& found) {
    if (!kPlatformMatch.in_place(g) || !kVelkarMatch.in_place(g)) return false;
    std::optional<std::string> path = native_read_path(g, file_path);
    if (!path) return false;
    std::string text;
    PythonSourceScan scan;
    if (!read_and_scan(*path, text,
                       [&scan](std::string_view all) { scan = scan_python_source(all); })) {
        return false;
    }
    std::size_t line_no = 0;
    py::object line;
    for (const QuotedValue& quoted : scan.quoted) {
        if (quoted.line_no != line_no) {
            line_no = quoted.line_no;
            line = line_number_text(line_no);
        }
        add_quoted_value(g, found, line, decode(quoted.value));
    }
    found.var_platform_refs = scan.var_platform_refs;
    found.refs_velkar = scan.refs_velkar;
    return true;
}

// `match not in ("True", "False")`, negated.
bool is_true_or_false(py::handle match) {
    for (const tamsu::Id* text : {&kTrueText, &kFalseText}) {
        const int same =
            tamsu::gate([&] { return PyObject_RichCompareBool(text->ptr(), match.ptr(), Py_EQ); });
        if (same < 0) throw py::error_already_set();
        if (same == 1) return true;
    }
    return false;
}

// The same through the interpreter: the module's open and its current patterns.
void scan_through_python(const py::dict& g, py::handle file_path, Findings& found) {
    py::object lines;
    if (!with_lines(g, file_path, [&lines](py::object read) { lines = std::move(read); })) {
        raise_unbound_local("lines");
    }
    std::size_t line_no = 0;
    tamsu::for_each(lines, [&](const py::object& line) {
        ++line_no;
        py::object number;
        py::object pattern = tamsu::global(g, kPlatformMatch.name());
        tamsu::for_each(
            tamsu::call_method(pattern, kFindall, {line}), [&](const py::object& match) {
                if (tamsu::truthy(tamsu::call_method(match, tamsu::kStartswith, {kDoubleQuote})) ||
                    tamsu::truthy(
                        tamsu::call_method(match, tamsu::kStartswith, {tamsu::kSingleQuote}))) {
                    if (!number) number = line_number_text(line_no);
                    add_quoted_value(g, found, number,
                                     tamsu::call_method(match, kStrip, {kQuotes}));
                } else if (!is_true_or_false(match)) {
                    found.var_platform_refs = true;
                }
            });
        pattern = tamsu::global(g, kVelkarMatch.name());
        if (tamsu::truthy(tamsu::call_method(pattern, kSearch, {line}))) found.refs_velkar = true;
    });
}

py::object check_python(const tamsu::Bound& b) {
    const py::dict& g = b.globals();
    const CheckerArgs a(b);
    Findings found;
    if (!scan_natively(g, a.file_path, found)) scan_through_python(g, a.file_path, found);
    if (found.var_platform_refs) found.suggestions.add({kVariableRefs});
    if (found.refs_velkar) found.suggestions.add({kLegacyNotice});
    if (found.suggestions.empty()) return py::none();
    tamsu::call_method(a.msg_queue, kPut,
                       {tamsu::concat({tamsu::fmt(a.file_path), kLineBreak,
                                       found.suggestions.text(), kLineBreak})});
    return py::none();
}

}  // namespace

tamsu::ClassAttr make_check_python(const py::dict& globals) {
    return tamsu::method(globals, kCommandClass, kCheckPython, CheckerArgs::signature(),
                         &check_python, std::string(kCheckPythonDoc));
}

}  // namespace abstract
