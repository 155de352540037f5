// Finding the package declaration call of an __init__.py file.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>

namespace abstract {

struct AbstractDeclaration {
    std::string matched_text;  // the whole match
    std::string declare_func;  // group declare_func
};

// Reads all lines of `file_path` as open(file_path, "r") would (the same errors) and
// returns the first line's PYTHON_ABSTRACT_MATCH search result, or nullopt.
std::optional<AbstractDeclaration> find_abstract_declaration(const pybind11::dict& globals,
                                                             const pybind11::object& file_path);

}  // namespace abstract
