// The native matchers of the shipped patterns and the scans of a file's text built on them
// (see matchers.hpp).
#include "matchers.hpp"

#include "text_file.hpp"

namespace abstract {

namespace {

bool is_quote(char c) { return c == '"' || c == '\''; }

// [a-zA-Z_.()\[\]\'\"]: ASCII only, as written in the class.
bool in_name_class(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '.' || c == '(' ||
           c == ')' || c == '[' || c == ']' || c == '\'' || c == '"';
}

// q.+?q at `at`: the shortest run of one or more characters other than "\n" between two
// `q`. Multi-byte characters never hold a quote byte, so scanning bytes finds the same end.
std::size_t match_quoted(std::string_view s, std::size_t at, char q) {
    if (at >= s.size() || s[at] != q) return std::string_view::npos;
    for (std::size_t k = at + 1; k < s.size(); ++k) {
        if (s[k] == '\n') break;
        if (k >= at + 2 && s[k] == q) return k + 1;
    }
    return std::string_view::npos;
}

// Group platform_name at `at`: the three alternatives in order; the last is greedy and
// ends the pattern, so it takes the whole run.
std::size_t match_platform_name(std::string_view s, std::size_t at) {
    std::size_t end = match_quoted(s, at, '"');
    if (end != std::string_view::npos) return end;
    end = match_quoted(s, at, '\'');
    if (end != std::string_view::npos) return end;
    std::size_t k = at;
    while (k < s.size() && in_name_class(s[k])) ++k;
    return k > at ? k : std::string_view::npos;
}

// `\s*==?\s*` after a keyword. The white-space runs before and after the equals signs can
// only be taken whole: giving one back leaves a blank where "=" or the next item must be.
// Likewise "==" never needs to give back its second sign, since nothing that follows may
// begin with "=". Returns the position after the second run, or npos.
std::size_t match_assign_or_compare(std::string_view s, std::size_t i) {
    i = skip_whitespace(s, i);
    if (i >= s.size() || s[i] != '=') return std::string_view::npos;
    ++i;
    if (i < s.size() && s[i] == '=') ++i;
    return skip_whitespace(s, i);
}

}  // namespace

std::size_t whitespace_length(std::string_view s, std::size_t at) {
    if (at >= s.size()) return 0;
    unsigned char c = byte_at(s, at);
    if (c < 0x80) {
        return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) ? 1 : 0;
    }
    std::size_t left = s.size() - at;
    if (c == 0xC2 && left >= 2) {
        unsigned char c1 = byte_at(s, at + 1);
        return c1 == 0x85 || c1 == 0xA0 ? 2 : 0;  // U+0085, U+00A0
    }
    if (left < 3) return 0;
    unsigned char c1 = byte_at(s, at + 1), c2 = byte_at(s, at + 2);
    if (c == 0xE1) return c1 == 0x9A && c2 == 0x80 ? 3 : 0;  // U+1680
    if (c == 0xE2 && c1 == 0x80) {
        // U+2000..U+200A, U+2028, U+2029, U+202F
        return (c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF ? 3 : 0;
    }
    if (c == 0xE2 && c1 == 0x81) return c2 == 0x9F ? 3 : 0;  // U+205F
    if (c == 0xE3) return c1 == 0x80 && c2 == 0x80 ? 3 : 0;  // U+3000
    return 0;
}

std::size_t skip_whitespace(std::string_view s, std::size_t at) {
    std::size_t len;
    while ((len = whitespace_length(s, at)) != 0) at += len;
    return at;
}

void find_platform_names(std::string_view line, std::vector<std::string_view>& names) {
    static constexpr std::string_view keyword = "platform";
    std::size_t pos = 0;
    std::size_t at;
    // "platform" cannot overlap itself, so trying each occurrence in turn tries every
    // start position a match can have.
    while ((at = line.find(keyword, pos)) != std::string_view::npos) {
        std::size_t value = match_assign_or_compare(line, at + keyword.size());
        std::size_t end =
            value == std::string_view::npos ? value : match_platform_name(line, value);
        if (end == std::string_view::npos) {
            pos = at + 1;
            continue;
        }
        names.push_back(line.substr(value, end - value));
        pos = end;
    }
}

bool search_velkar(std::string_view line) {
    static constexpr std::string_view keyword = "os";
    std::size_t pos = 0;
    std::size_t at;
    while ((at = line.find(keyword, pos)) != std::string_view::npos) {
        pos = at + 1;
        std::size_t i = match_assign_or_compare(line, at + keyword.size());
        if (i == std::string_view::npos || line.size() - i < 8) continue;
        if (is_quote(line[i]) && (line[i + 1] == 'V' || line[i + 1] == 'v') &&
            line.substr(i + 2, 5) == "elkar" && is_quote(line[i + 7])) {
            return true;
        }
    }
    return false;
}

std::optional<AbstractMatch> search_abstract(std::string_view line) {
    static constexpr std::string_view keyword = "declare_";
    std::size_t pos = 0;
    std::size_t at;
    while ((at = line.find(keyword, pos)) != std::string_view::npos) {
        pos = at + 1;
        std::size_t i = at + keyword.size();
        std::string_view rest = line.substr(i);
        if (rest.substr(0, 5) == "token") {
            i += 5;
        } else if (rest.substr(0, 7) == "package") {
            i += 7;
        } else {
            continue;
        }
        std::size_t func_end = i;
        if (i >= line.size() || line[i] != '(') continue;
        i = skip_whitespace(line, i + 1);
        if (line.substr(i, 8) != "__name__") continue;
        i = skip_whitespace(line, i + 8);
        if (i >= line.size() || line[i] != ')') continue;
        return AbstractMatch{line.substr(at, i + 1 - at), line.substr(at, func_end - at)};
    }
    return std::nullopt;
}

PythonSourceScan scan_python_source(std::string_view text) {
    PythonSourceScan scan;
    std::vector<std::string_view> names;
    std::size_t line_no = 0;
    for_each_line(text, [&](std::string_view line) {
        ++line_no;
        names.clear();
        find_platform_names(line, names);
        for (std::string_view name : names) {
            if (is_quote(name.front())) {
                // str.strip("'\""): every leading and trailing quote of either kind.
                std::size_t first = name.find_first_not_of("'\"");
                std::string_view value;
                if (first != std::string_view::npos) {
                    std::size_t last = name.find_last_not_of("'\"");
                    value = name.substr(first, last + 1 - first);
                }
                scan.quoted.push_back(QuotedValue{line_no, value});
            } else if (name != "True" && name != "False") {
                scan.var_platform_refs = true;
            }
        }
        if (!scan.refs_velkar && search_velkar(line)) scan.refs_velkar = true;
    });
    return scan;
}

std::optional<AbstractMatch> find_abstract_declaration(std::string_view text) {
    std::optional<AbstractMatch> found;
    for_each_line(text, [&found](std::string_view line) {
        found = search_abstract(line);
        return !found;
    });
    return found;
}

}  // namespace abstract
