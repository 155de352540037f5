// tamsu.cli.formatter: the framework's help layout for argparse parsers.
//
// Every step goes through the formatter instance and Python's own operators, so
// argparse's hooks, subclasses and the `%` formats behave exactly as they would
// in a Python subclass.
#include <string>

#include "pyhelpers.hpp"

namespace {

namespace py = pybind11;
using tamsu::attr;
using tamsu::Bound;
using tamsu::call_method;
using tamsu::Id;
using tamsu::kCommaBlank;
using tamsu::kEmpty;
using tamsu::percent;
using tamsu::Signature;
using tamsu::truthy;

const char* const kClassName = "CustomHelpFormatter";

const char* const kAddUsageDoc = "usage: -> Usage:\n";
const char* const kFormatActionDoc =
    "\n        fix for when metavar is empty it wastes a line in the display\n        ";
const char* const kFormatInvocationDoc =
    "\n        fix for usage from\n            -X [FILE], --xxx [FILE]\n        to\n"
    "            -X, --xxx [FILE]\n\n        ";

const Id kInit{"__init__"}, kAddUsage{"add_usage"}, kWidth{"width"},
    kActionMaxLength{"_action_max_length"}, kMaxHelpPosition{"_max_help_position"},
    kWidthAttr{"_width"}, kCurrentIndent{"_current_indent"};
const Id kOptionStrings{"option_strings"}, kNargs{"nargs"}, kHelp{"help"};
const Id kDefaultMetavarForPositional{"_get_default_metavar_for_positional"},
    kDefaultMetavarForOptional{"_get_default_metavar_for_optional"},
    kMetavarFormatter{"_metavar_formatter"}, kFormatArgs{"_format_args"},
    kFormatActionInvocation{"_format_action_invocation"}, kExpandHelp{"_expand_help"},
    kSplitLines{"_split_lines"}, kIterIndentedSubactions{"_iter_indented_subactions"},
    kFormatAction{"_format_action"}, kJoinParts{"_join_parts"};
const Id kArgsFormat{"%s %s"}, kLineFormat{"%*s%s\n"}, kPaddedFormat{"%*s%-*s  "};

py::object integer(Py_ssize_t value) { return tamsu::checked(PyLong_FromSsize_t(value)); }

// min(a, b) and max(a, b) as the builtins pick between two values.
py::object smaller(const py::object& a, const py::object& b) {
    return tamsu::less_than(b, a) ? b : a;
}
py::object larger(const py::object& a, const py::object& b) {
    return tamsu::compare(b, a, Py_GT) ? b : a;
}

py::object init(const Bound& b) {
    const py::object& self = b[0];
    const py::dict& kwargs = b.kwrest;
    if (!tamsu::contains(kwargs, kWidth)) {
        if (PyDict_SetItem(kwargs.ptr(), kWidth.ptr(), integer(100).ptr()) < 0) {
            throw py::error_already_set();
        }
    }
    tamsu::call_with(tamsu::super_attr(b.closure(0), self, kInit), b.rest, kwargs);
    tamsu::set_attr(self, kActionMaxLength, integer(35));
    return py::none();
}

py::object add_usage(const Bound& b) {
    return tamsu::call(tamsu::super_attr(b.closure(0), b[0], kAddUsage), {b[1], b[2], b[3], b[4]});
}

py::object format_action_invocation(const Bound& b) {
    const py::object& self = b[0];
    const py::object& action = b[1];
    if (!truthy(attr(action, kOptionStrings))) {
        py::object default_metavar = call_method(self, kDefaultMetavarForPositional, {action});
        py::object metavar_for = call_method(self, kMetavarFormatter, {action, default_metavar});
        return std::move(tamsu::unpack(tamsu::call(metavar_for, {integer(1)}), 1)[0]);
    }
    if (tamsu::equal(attr(action, kNargs), integer(0))) {
        return tamsu::join(kCommaBlank, attr(action, kOptionStrings));
    }
    py::object default_metavar = call_method(self, kDefaultMetavarForOptional, {action});
    py::object args_string = call_method(self, kFormatArgs, {action, default_metavar});
    py::object options = tamsu::join(kCommaBlank, attr(action, kOptionStrings));
    return percent(kArgsFormat, py::make_tuple(options, args_string));
}

py::object format_action(const Bound& b) {
    const py::object& self = b[0];
    const py::object& action = b[1];
    const py::object two = integer(2);

    py::object help_position =
        smaller(tamsu::add(attr(self, kActionMaxLength), two), attr(self, kMaxHelpPosition));
    py::object help_width = larger(attr(self, kWidthAttr) - help_position, integer(11));
    py::object action_width = help_position - attr(self, kCurrentIndent) - two;
    py::object action_header = call_method(self, kFormatActionInvocation, {action});
    py::object indent_first = integer(0);

    py::list parts;
    if (truthy(action_header)) {
        if (!truthy(attr(action, kHelp))) {
            action_header = percent(kLineFormat, py::make_tuple(attr(self, kCurrentIndent),
                                                                py::handle(kEmpty), action_header));
        } else if (tamsu::compare(integer(static_cast<Py_ssize_t>(py::len(action_header))),
                                  action_width, Py_LE)) {
            action_header = percent(kPaddedFormat,
                                    py::make_tuple(attr(self, kCurrentIndent), py::handle(kEmpty),
                                                   action_width, action_header));
            indent_first = integer(0);
        } else {
            action_header = percent(kLineFormat, py::make_tuple(attr(self, kCurrentIndent),
                                                                py::handle(kEmpty), action_header));
            indent_first = help_position;
        }
        parts.append(action_header);
    }

    if (truthy(attr(action, kHelp))) {
        py::object help_text = call_method(self, kExpandHelp, {action});
        py::object help_lines = call_method(self, kSplitLines, {help_text, help_width});
        const Py_ssize_t count = static_cast<Py_ssize_t>(py::len(help_lines));
        // A help text of blanks only splits into no lines; the entry still gets
        // its (empty) first help line so that a header waiting on the same line
        // is ended.
        py::object first = count > 0 ? tamsu::get_item(help_lines, Py_ssize_t{0})
                                     : py::reinterpret_borrow<py::object>(kEmpty);
        parts.append(percent(kLineFormat, py::make_tuple(indent_first, py::handle(kEmpty), first)));
        for (Py_ssize_t i = 1; i < count; ++i) {
            parts.append(percent(kLineFormat, py::make_tuple(help_position, py::handle(kEmpty),
                                                             tamsu::get_item(help_lines, i))));
        }
    }

    for (py::handle subaction : py::iter(call_method(self, kIterIndentedSubactions, {action}))) {
        parts.append(call_method(self, kFormatAction, {subaction}));
    }
    return call_method(self, kJoinParts, {parts});
}

}  // namespace

TAMSU_MODULE(formatter, m) {
    py::dict g = tamsu::globals_of(m);
    g["argparse"] = tamsu::import_top(g, "argparse");

    tamsu::ClassCell cell = tamsu::new_class_cell();
    auto method = [&](const char* name, std::optional<std::string> doc, Signature sig,
                      tamsu::Body body, std::initializer_list<py::handle> closure = {}) {
        return tamsu::make_function(tamsu::method_info(g, kClassName, name, std::move(doc)), sig,
                                    body, g, closure);
    };
    py::object cls = tamsu::make_class(
        g, kClassName, py::make_tuple(g["argparse"].attr("HelpFormatter")), std::nullopt,
        {
            {"__init__", method("__init__", std::nullopt,
                                Signature{{{"self"}}, tamsu::Rest::kArgsAndKwargs}, init, {cell})},
            {"add_usage", method("add_usage", std::string(kAddUsageDoc),
                                 Signature{{{"self"},
                                            {"usage"},
                                            {"actions"},
                                            {"groups"},
                                            {"prefix", py::str("Usage:\n  ")}}},
                                 add_usage, {cell})},
            {"_format_action", method("_format_action", std::string(kFormatActionDoc),
                                      Signature{{{"self"}, {"action"}}}, format_action)},
            {"_format_action_invocation",
             method("_format_action_invocation", std::string(kFormatInvocationDoc),
                    Signature{{{"self"}, {"action"}}}, format_action_invocation)},
        },
        cell);
    g[kClassName] = cls;
}
