// tamsu.cli.formatter: the framework's help layout for argparse parsers.
//
// Every step goes through the formatter instance and Python's own operators, so
// argparse's hooks, subclasses and the `%` formats behave exactly as they would
// in a Python subclass.
#include <optional>
#include <string>

#include "pyhelpers.hpp"

namespace {

namespace py = pybind11;
using tamsu::append;
using tamsu::attr;
using tamsu::Bound;
using tamsu::call_method;
using tamsu::Id;
using tamsu::kCommaBlank;
using tamsu::kEmpty;
using tamsu::percent;
using tamsu::Signature;
using tamsu::truthy;

// Module globals, bound by the module body only
const Id kClass{"CustomHelpFormatter"};

// Docstrings that the module body attaches to add_usage, _format_action and
// _format_action_invocation; they become each method's __doc__ and change no behaviour.
const char* const kAddUsageDoc = "usage: -> Usage:\n";
const char* const kFormatActionDoc =
    "\n        fix for when metavar is empty it wastes a line in the display\n        ";
const char* const kFormatInvocationDoc =
    "\n        fix for usage from\n            -X [FILE], --xxx [FILE]\n        to\n"
    "            -X, --xxx [FILE]\n\n        ";

// Names of argparse HelpFormatter attributes and hooks, each looked up on the instance at call
// time, so a subclass that overrides one is honoured.
const Id kAddUsage{"add_usage"}, kWidth{"width"}, kActionMaxLength{"_action_max_length"},
    kMaxHelpPosition{"_max_help_position"}, kWidthAttr{"_width"}, kCurrentIndent{"_current_indent"};
const Id kOptionStrings{"option_strings"}, kNargs{"nargs"};
const Id kDefaultMetavarForPositional{"_get_default_metavar_for_positional"},
    kDefaultMetavarForOptional{"_get_default_metavar_for_optional"},
    kMetavarFormatter{"_metavar_formatter"}, kFormatArgs{"_format_args"},
    kFormatActionInvocation{"_format_action_invocation"}, kExpandHelp{"_expand_help"},
    kSplitLines{"_split_lines"}, kIterIndentedSubactions{"_iter_indented_subactions"},
    kFormatAction{"_format_action"}, kJoinParts{"_join_parts"};
// Each format takes an empty string for its leading %*s, which pads it to the given width and
// yields that many spaces: kLineFormat with (2, '', 'text') gives '  text\n', and kPaddedFormat
// with (2, '', 20, '-v') gives two spaces, '-v' left-justified to 20 columns, then two blanks.
const Id kArgsFormat{"%s %s"}, kLineFormat{"%*s%s\n"}, kPaddedFormat{"%*s%-*s  "};

// Python int from a C++ size, used as an argument and in the Python-level arithmetic of
// format_action.
py::object integer(Py_ssize_t value) { return tamsu::checked(PyLong_FromSsize_t(value)); }

// min(a, b) and max(a, b) as the builtins pick between two values.
py::object smaller(const py::object& a, const py::object& b) {
    // On a tie both helpers return a, the first argument, as min and max do for equal items.
    return tamsu::less_than(b, a) ? b : a;
}
py::object larger(const py::object& a, const py::object& b) {
    return tamsu::greater_than(b, a) ? b : a;
}

// The base __init__ is found through the class cell in closure 0, as zero-argument super() would
// find it, and gets every argument unchanged apart from the default width.
py::object init(const Bound& b) {
    const tamsu::SelfAndRestArgs a(b);
    // The width is 100 unless the caller gives one; the dict of the call stays as it was.
    py::object kwargs = a.kwargs;
    if (!tamsu::contains(kwargs, kWidth)) {
        kwargs = tamsu::checked(PyDict_Copy(a.kwargs.ptr()));
        tamsu::set_item(kwargs, kWidth, integer(100));
    }
    tamsu::call_with(tamsu::super_attr(b.closure(0), a.self, tamsu::kInitMethod), a.args, kwargs);
    // Set after the base __init__, which starts _action_max_length at 0; argparse only raises it
    // to fit longer invocations, so the help column starts at min(35 + 2, _max_help_position)
    // rather than next to the shortest option.
    tamsu::set_attr(a.self, kActionMaxLength, integer(35));
    return py::none();
}

struct AddUsageArgs {
    static Signature signature() {
        // The default prefix replaces argparse's 'usage: ' and puts the usage text on the next
        // line, indented by two spaces.
        return {{{"self"}, {"usage"}, {"actions"}, {"groups"}, {"prefix", py::str("Usage:\n  ")}}};
    }
    explicit AddUsageArgs(const Bound& b)
        : self(b[0]), usage(b[1]), actions(b[2]), groups(b[3]), prefix(b[4]) {}
    const py::object& self;
    const py::object& usage;
    const py::object& actions;
    const py::object& groups;
    const py::object& prefix;
};

py::object add_usage(const Bound& b) {
    const AddUsageArgs a(b);
    return tamsu::call(tamsu::super_attr(b.closure(0), a.self, kAddUsage),
                       {a.usage, a.actions, a.groups, a.prefix});
}

// The parameters of the two methods that format one action.
struct ActionArgs {
    static Signature signature() { return {{{"self"}, {"action"}}}; }
    explicit ActionArgs(const Bound& b) : self(b[0]), action(b[1]) {}
    const py::object& self;
    const py::object& action;
};

py::object format_action_invocation(const Bound& b) {
    const ActionArgs a(b);
    // A positional has no option strings, so only its metavar is shown; the formatter built for it
    // is called with 1 and yields a one-item tuple, whose only item is returned.
    if (!truthy(attr(a.action, kOptionStrings))) {
        py::object default_metavar = call_method(a.self, kDefaultMetavarForPositional, {a.action});
        py::object metavar_for =
            call_method(a.self, kMetavarFormatter, {a.action, default_metavar});
        return std::move(tamsu::unpack(tamsu::call(metavar_for, {integer(1)}), 1)[0]);
    }
    // Flags that take no value, such as store_true with nargs 0, show only their options, e.g.
    // '-v, --verbose'; a nargs of None falls through to the next case.
    if (tamsu::equal(attr(a.action, kNargs), integer(0))) {
        return tamsu::join(kCommaBlank, attr(a.action, kOptionStrings));
    }
    // The argument string appears once, after all the options.
    py::object default_metavar = call_method(a.self, kDefaultMetavarForOptional, {a.action});
    py::object args_string = call_method(a.self, kFormatArgs, {a.action, default_metavar});
    py::object options = tamsu::join(kCommaBlank, attr(a.action, kOptionStrings));
    return percent(kArgsFormat, py::make_tuple(options, args_string));
}

py::object format_action(const Bound& b) {
    const ActionArgs a(b);
    const py::object two = integer(2);

    // With _action_max_length 35, _max_help_position 24, _width 100 and _current_indent 2,
    // help_position is min(37, 24) = 24, help_width is max(76, 11) = 76 and action_width is 24 - 2
    // - 2 = 20.
    py::object help_position =
        smaller(tamsu::add(attr(a.self, kActionMaxLength), two), attr(a.self, kMaxHelpPosition));
    py::object help_width =
        larger(tamsu::subtract(attr(a.self, kWidthAttr), help_position), integer(11));
    py::object action_width =
        tamsu::subtract(tamsu::subtract(help_position, attr(a.self, kCurrentIndent)), two);
    py::object action_header = call_method(a.self, kFormatActionInvocation, {a.action});
    py::object indent_first = integer(0);

    py::list parts;
    // Three layouts: with no help the header stands alone on its line; if it fits action_width it
    // is padded so the help starts on the same line; if it is longer it gets its own line and the
    // help starts at help_position on the next one.
    if (truthy(action_header)) {
        if (!truthy(attr(a.action, tamsu::kHelp))) {
            action_header = percent(kLineFormat, py::make_tuple(attr(a.self, kCurrentIndent),
                                                                py::handle(kEmpty), action_header));
        } else if (tamsu::less_or_equal(integer(tamsu::length(action_header)), action_width)) {
            action_header = percent(kPaddedFormat,
                                    py::make_tuple(attr(a.self, kCurrentIndent), py::handle(kEmpty),
                                                   action_width, action_header));
            indent_first = integer(0);
        } else {
            action_header = percent(kLineFormat, py::make_tuple(attr(a.self, kCurrentIndent),
                                                                py::handle(kEmpty), action_header));
            indent_first = help_position;
        }
        append(parts, action_header);
    }

    // The first help line goes at indent_first (0 after a padded header, help_position after a
    // header on its own line), and every later line at help_position.
    if (truthy(attr(a.action, tamsu::kHelp))) {
        py::object help_text = call_method(a.self, kExpandHelp, {a.action});
        py::object help_lines = call_method(a.self, kSplitLines, {help_text, help_width});
        const Py_ssize_t count = tamsu::length(help_lines);
        // A help text of blanks only splits into no lines; the entry still gets
        // its (empty) first help line so that a header waiting on the same line
        // is ended.
        py::object first = count > 0 ? tamsu::get_item(help_lines, Py_ssize_t{0})
                                     : py::reinterpret_borrow<py::object>(kEmpty);
        append(parts,
               percent(kLineFormat, py::make_tuple(indent_first, py::handle(kEmpty), first)));
        for (Py_ssize_t i = 1; i < count; ++i) {
            append(parts, percent(kLineFormat, py::make_tuple(help_position, py::handle(kEmpty),
                                                              tamsu::get_item(help_lines, i))));
        }
    }

    // Subactions go through self._format_action, so this layout applies to them too, and the base
    // iterator raises _current_indent while they are formatted.
    tamsu::for_each(call_method(a.self, kIterIndentedSubactions, {a.action}),
                    [&](const py::object& subaction) {
                        append(parts, call_method(a.self, kFormatAction, {subaction}));
                    });
    // _join_parts joins the pieces into one string and leaves out SUPPRESS markers and empty
    // parts, as argparse does.
    return call_method(a.self, kJoinParts, {parts});
}

}  // namespace

TAMSU_MODULE(formatter, m) {
    py::dict g = tamsu::globals_of(m);
    g[tamsu::kArgparse] = tamsu::import_top(g, "argparse");

    // One class cell is shared by __init__ and add_usage, the two methods that call the base
    // class, and make_class fills it with the new class; the two format methods need none.
    tamsu::ClassCell cell = tamsu::new_class_cell();
    g[kClass] = tamsu::make_class(
        g, kClass, py::make_tuple(g[tamsu::kArgparse].attr("HelpFormatter")), std::nullopt,
        {
            tamsu::method(g, kClass, tamsu::kInitMethod, tamsu::SelfAndRestArgs::signature(), init,
                          std::nullopt, {cell}),
            tamsu::method(g, kClass, kAddUsage, AddUsageArgs::signature(), add_usage,
                          std::string(kAddUsageDoc), {cell}),
            tamsu::method(g, kClass, kFormatAction, ActionArgs::signature(), format_action,
                          std::string(kFormatActionDoc)),
            tamsu::method(g, kClass, kFormatActionInvocation, ActionArgs::signature(),
                          format_action_invocation, std::string(kFormatInvocationDoc)),
        },
        cell);
}
