// tamsu.cli.formatter: the framework's help layout for argparse parsers.
//
// Every step goes through the formatter instance and Python's own operators, so
// argparse's hooks, subclasses and the `%` formats behave exactly as they would
// in a Python subclass.
#include <string>

#include "pyhelpers.hpp"

namespace {

namespace py = pybind11;
using tamsu::Bound;
using tamsu::ClassCell;
using tamsu::Param;
using tamsu::Signature;

const char* const kClassName = "CustomHelpFormatter";

const char* const kAddUsageDoc = "usage: -> Usage:\n";
const char* const kFormatActionDoc =
    "\n        fix for when metavar is empty it wastes a line in the display\n        ";
const char* const kFormatInvocationDoc =
    "\n        fix for usage from\n            -X [FILE], --xxx [FILE]\n        to\n"
    "            -X, --xxx [FILE]\n\n        ";

// `fmt % args` with str's own operator.
py::object percent(const char* fmt, const py::tuple& args) {
    return py::str(fmt).attr("__mod__")(args);
}

// `value, = iterable`, with the interpreter's errors for a wrong count.
py::object unpack_one(const py::object& iterable) {
    PyObject* it = PyObject_GetIter(iterable.ptr());
    if (it == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        throw py::type_error(std::string("cannot unpack non-iterable ") +
                             Py_TYPE(iterable.ptr())->tp_name + " object");
    }
    py::object iter = py::reinterpret_steal<py::object>(it);
    PyObject* first = PyIter_Next(iter.ptr());
    if (first == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        throw py::value_error("not enough values to unpack (expected 1, got 0)");
    }
    py::object value = py::reinterpret_steal<py::object>(first);
    PyObject* extra = PyIter_Next(iter.ptr());
    if (extra != nullptr) {
        Py_DECREF(extra);
        throw py::value_error("too many values to unpack (expected 1)");
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return value;
}

// min(a, b) and max(a, b) as the builtins pick between two values.
py::object smaller(const py::object& a, const py::object& b) { return b < a ? b : a; }
py::object larger(const py::object& a, const py::object& b) { return b > a ? b : a; }

// obj.<name> as a plain object, so Python's operators apply to it.
py::object get(const py::handle& obj, const char* name) { return obj.attr(name); }

py::object init(const ClassCell& cell, const Bound& b) {
    const py::object& self = b[0];
    py::dict kwargs = b.kwrest;
    if (!kwargs.contains("width")) kwargs["width"] = py::int_(100);
    tamsu::super_attr(cell, self, "__init__")(*b.rest, **kwargs);
    self.attr("_action_max_length") = py::int_(35);
    return py::none();
}

py::object add_usage(const ClassCell& cell, const Bound& b) {
    return tamsu::super_attr(cell, b[0], "add_usage")(b[1], b[2], b[3], b[4]);
}

py::object format_action_invocation(const Bound& b) {
    const py::object& self = b[0];
    const py::object& action = b[1];
    if (!py::bool_(action.attr("option_strings"))) {
        py::object default_metavar = self.attr("_get_default_metavar_for_positional")(action);
        py::object metavar_for = self.attr("_metavar_formatter")(action, default_metavar);
        return unpack_one(metavar_for(1));
    }
    if (get(action, "nargs").equal(py::int_(0))) {
        return py::str(", ").attr("join")(action.attr("option_strings"));
    }
    py::object default_metavar = self.attr("_get_default_metavar_for_optional")(action);
    py::object args_string = self.attr("_format_args")(action, default_metavar);
    py::object options = py::str(", ").attr("join")(action.attr("option_strings"));
    return percent("%s %s", py::make_tuple(options, args_string));
}

py::object format_action(const Bound& b) {
    const py::object& self = b[0];
    const py::object& action = b[1];

    py::object help_position =
        smaller(get(self, "_action_max_length") + py::int_(2), get(self, "_max_help_position"));
    py::object help_width = larger(get(self, "_width") - help_position, py::int_(11));
    py::object action_width = help_position - get(self, "_current_indent") - py::int_(2);
    py::object action_header = self.attr("_format_action_invocation")(action);
    py::object indent_first = py::int_(0);

    py::list parts;
    if (py::bool_(action_header)) {
        py::str empty("");
        if (!py::bool_(action.attr("help"))) {
            action_header = percent(
                "%*s%s\n", py::make_tuple(self.attr("_current_indent"), empty, action_header));
        } else if (py::int_(py::len(action_header)) <= action_width) {
            action_header = percent("%*s%-*s  ", py::make_tuple(self.attr("_current_indent"), empty,
                                                                action_width, action_header));
            indent_first = py::int_(0);
        } else {
            action_header = percent(
                "%*s%s\n", py::make_tuple(self.attr("_current_indent"), empty, action_header));
            indent_first = help_position;
        }
        parts.append(action_header);
    }

    if (py::bool_(action.attr("help"))) {
        py::object help_text = self.attr("_expand_help")(action);
        py::object help_lines = self.attr("_split_lines")(help_text, help_width);
        const size_t count = py::len(help_lines);
        // A help text of blanks only splits into no lines; the entry still gets
        // its (empty) first help line so that a header waiting on the same line
        // is ended.
        py::object first = count > 0 ? help_lines[py::int_(0)] : py::str("");
        parts.append(percent("%*s%s\n", py::make_tuple(indent_first, py::str(""), first)));
        for (size_t i = 1; i < count; ++i) {
            parts.append(percent(
                "%*s%s\n", py::make_tuple(help_position, py::str(""), help_lines[py::int_(i)])));
        }
    }

    for (py::handle subaction : self.attr("_iter_indented_subactions")(action)) {
        parts.append(self.attr("_format_action")(subaction));
    }
    return self.attr("_join_parts")(parts);
}

}  // namespace

TAMSU_MODULE(formatter, m) {
    py::dict g = tamsu::globals_of(m);
    g["argparse"] = tamsu::import_top(g, "argparse");

    ClassCell cell = tamsu::new_class_cell();
    auto method = [&](const char* name, std::optional<std::string> doc, Signature sig,
                      tamsu::BoundImpl impl) {
        return tamsu::make_function(tamsu::method_info(g, kClassName, name, std::move(doc)),
                                    std::move(sig), std::move(impl));
    };
    py::object cls = tamsu::make_class(
        g, kClassName, py::make_tuple(g["argparse"].attr("HelpFormatter")), std::nullopt,
        {
            {"__init__", method("__init__", std::nullopt, Signature{{{"self"}}, true, true},
                                [cell](const Bound& b) { return init(cell, b); })},
            {"add_usage", method("add_usage", std::string(kAddUsageDoc),
                                 Signature{{{"self"},
                                            {"usage"},
                                            {"actions"},
                                            {"groups"},
                                            {"prefix", py::str("Usage:\n  ")}}},
                                 [cell](const Bound& b) { return add_usage(cell, b); })},
            {"_format_action", method("_format_action", std::string(kFormatActionDoc),
                                      Signature{{{"self"}, {"action"}}}, format_action)},
            {"_format_action_invocation",
             method("_format_action_invocation", std::string(kFormatInvocationDoc),
                    Signature{{{"self"}, {"action"}}}, format_action_invocation)},
        },
        cell);
    g[kClassName] = cls;
}
