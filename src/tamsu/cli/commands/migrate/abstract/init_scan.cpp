#include "init_scan.hpp"

#include "scan.hpp"
#include "source_file.hpp"

namespace abstract {

namespace {

std::optional<AbstractDeclaration> find_through_python(const py::dict& globals,
                                                       const py::object& file_path) {
    py::object lines = python_readlines(globals, file_path);
    for (py::handle line : lines) {
        py::object match = resolve_name(globals, "PYTHON_ABSTRACT_MATCH").attr("search")(line);
        if (PyObject_IsTrue(match.ptr()) != 1) {
            if (PyErr_Occurred()) throw py::error_already_set();
            continue;
        }
        return AbstractDeclaration{
            py::str(match.attr("group")(0)).cast<std::string>(),
            py::str(match.attr("group")("declare_func")).cast<std::string>()};
    }
    return std::nullopt;
}

}  // namespace

std::optional<AbstractDeclaration> find_abstract_declaration(const py::dict& globals,
                                                             const py::object& file_path) {
    if (is_shipped_pattern(globals, "PYTHON_ABSTRACT_MATCH", ABSTRACT_PATTERN_TEXT)) {
        if (auto path = native_read_path(globals, file_path)) {
            bool read = false;
            std::optional<AbstractScan> found;
            {
                py::gil_scoped_release release;
                std::string text;
                read = read_utf8_text(*path, text);
                if (read) found = scan_abstract_declaration(text);
            }
            if (read) {
                if (!found) return std::nullopt;
                return AbstractDeclaration{std::move(found->matched_text),
                                           std::move(found->declare_func)};
            }
            // Unreadable or not UTF-8: the interpreter raises its own error below.
        }
    }
    return find_through_python(globals, file_path);
}

}  // namespace abstract
