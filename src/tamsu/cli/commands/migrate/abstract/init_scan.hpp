// The native search for the package declaration call of an __init__.py file: plain C++, no
// Python objects, run with the GIL released.
#pragma once

#include <optional>
#include <string_view>

namespace abstract {

// A kAbstractPattern match: the whole match and its group declare_func, as views into the
// searched text.
struct AbstractMatch {
    std::string_view text;
    std::string_view declare_func;
};

// kAbstractPattern search in one line: the leftmost match.
std::optional<AbstractMatch> search_abstract(std::string_view line);

// The match in the first line of translated `text` that has one, as the search of each line
// that readlines() gives in turn finds it.
std::optional<AbstractMatch> find_abstract_declaration(std::string_view text);

}  // namespace abstract
