// The checkers' native file reading and line matchers: plain C++, no Python objects.
//
// The checkers call these functions with the GIL released. Every function gives exactly what
// the interpreter gives for the same file read in text mode as UTF-8 with universal newlines,
// and what its `re` module gives for the shipped patterns on those lines. Text is UTF-8 bytes;
// the matchers step over whole code points.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace abstract {

// The texts of the module's compiled patterns, as the module body compiles them. The native
// matchers implement exactly these; a module pattern compiled from anything else, or with
// flags, is matched through the interpreter instead.
inline constexpr const char* kPlatformPattern =
    R"(platform\s*==?\s*(?P<platform_name>\".+?\"|\'.+?\'|[a-zA-Z_.()\[\]\'\"]+))";
inline constexpr const char* kVelkarPattern = R"(os\s*==?\s*[\'\"][Vv]elkar[\'\"])";
inline constexpr const char* kAbstractPattern =
    R"((?P<declare_func>declare_(token|package))\(\s*__name__\s*\))";

// Reads the whole file at `path` (file-system bytes). False on any failure to open or read.
bool read_file(const std::string& path, std::string& out);

// True when `bytes` is UTF-8 that the interpreter's strict 'utf-8' codec accepts: no
// overlong forms, no encoded surrogates, nothing above U+10FFFF, no truncated sequence.
bool is_valid_utf8(std::string_view bytes);

// Turns the decoded text into what text mode gives: "\r\n" and a lone "\r" become "\n".
void translate_newlines(std::string& text);

// Reads `path` as open(path, "r") with a UTF-8 default encoding would: false when the
// file cannot be read or is not valid UTF-8 (the caller then lets the interpreter fail).
bool read_utf8_text(const std::string& path, std::string& text);

// Calls `visit(line)` for each line of translated text as readlines() gives them: each keeps
// its "\n"; the last one may have none; an empty text has no lines.
template <class Visit>
void for_each_line(std::string_view text, Visit&& visit) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
        visit(text.substr(start, end - start));
        start = end;
    }
}

// Length in bytes of the white-space code point that starts at `at` (str.isspace()), or 0.
std::size_t whitespace_length(std::string_view s, std::size_t at);

// The position after the run of white-space code points (`\s*`) that starts at `at`.
std::size_t skip_whitespace(std::string_view s, std::size_t at);

// kPlatformPattern findall: appends the text of group platform_name of every non-overlapping
// match, left to right, to `names`.
void find_platform_names(std::string_view line, std::vector<std::string_view>& names);

// kVelkarPattern search: whether the line holds a match anywhere.
bool search_velkar(std::string_view line);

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
