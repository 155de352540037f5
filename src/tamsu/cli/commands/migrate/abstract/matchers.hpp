// The native matchers of the shipped patterns (patterns.hpp) and the scans of a file's text
// built on them: plain C++, no Python objects.
//
// The checkers call these functions with the GIL released. Each gives exactly what the
// interpreter's `re` module gives for the shipped patterns on the lines of a text that
// text_file.hpp read. Text is UTF-8 bytes; the matchers step over whole code points.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace abstract {

// Length in bytes of the white-space code point that starts at `at` (str.isspace()), or 0.
std::size_t whitespace_length(std::string_view s, std::size_t at);

// The position after the run of white-space code points (`\s*`) that starts at `at`.
std::size_t skip_whitespace(std::string_view s, std::size_t at);

// kPlatformPattern findall: appends the text of group platform_name of every non-overlapping
// match, left to right, to `names`.
void find_platform_names(std::string_view line, std::vector<std::string_view>& names);

// kVelkarPattern search: whether the line holds a match anywhere.
bool search_velkar(std::string_view line);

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

// What the Python source checker needs of a file's lines: the quoted platform values
// (quotes stripped) with their 1-based line numbers in file order, whether a platform is
// given through a name or an expression, and whether the legacy OS is compared or assigned.
struct QuotedValue {
    std::size_t line_no;
    std::string_view value;  // a view into the scanned text
};
struct PythonSourceScan {
    std::vector<QuotedValue> quoted;
    bool var_platform_refs = false;
    bool refs_velkar = false;
};
PythonSourceScan scan_python_source(std::string_view text);

}  // namespace abstract
