// The checkers' native file reading and line matchers (see scan.hpp).
#include "scan.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace abstract {

namespace {

unsigned char byte_at(std::string_view s, std::size_t i) {
    return static_cast<unsigned char>(s[i]);
}

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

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

// The position of the first byte at or after `i` that is not ASCII, or s.size().
std::size_t skip_ascii(std::string_view s, std::size_t i) {
    constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
    while (s.size() - i >= 8) {
        std::uint64_t word;
        std::memcpy(&word, s.data() + i, 8);
        if ((word & kHighBits) != 0) break;
        i += 8;
    }
    while (i < s.size() && byte_at(s, i) < 0x80) ++i;
    return i;
}

}  // namespace

bool read_file(const std::string& path, std::string& out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode);
    // Room for the whole of a regular file and one byte more, so that the read that finds
    // its end needs no second buffer.
    std::size_t room = 4096;
    if (ok && S_ISREG(st.st_mode) && st.st_size > 0)
        room = static_cast<std::size_t>(st.st_size) + 1;
    out.resize(room);
    std::size_t used = 0;
    while (ok) {
        if (used == out.size()) out.resize(out.size() * 2);
        ssize_t n = ::read(fd, &out[used], out.size() - used);
        if (n > 0) {
            used += static_cast<std::size_t>(n);
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            ok = false;
        }
    }
    ::close(fd);
    out.resize(ok ? used : 0);
    return ok;
}

bool is_valid_utf8(std::string_view s) {
    const std::size_t n = s.size();
    std::size_t i = 0;
    while ((i = skip_ascii(s, i)) < n) {
        unsigned char c = byte_at(s, i);
        std::size_t len;
        unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;  // overlong
            if (c == 0xED) hi = 0x9F;  // surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;  // overlong
            if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
        } else {
            return false;
        }
        if (n - i < len) return false;
        unsigned char second = byte_at(s, i + 1);
        if (second < lo || second > hi) return false;
        for (std::size_t k = 2; k < len; ++k) {
            if (!is_continuation(byte_at(s, i + k))) return false;
        }
        i += len;
    }
    return true;
}

void translate_newlines(std::string& text) {
    std::size_t from = text.find('\r');
    if (from == std::string::npos) return;
    std::size_t to = from;
    for (; from < text.size(); ++from) {
        if (text[from] == '\r') {
            text[to++] = '\n';
            if (from + 1 < text.size() && text[from + 1] == '\n') ++from;
        } else {
            text[to++] = text[from];
        }
    }
    text.resize(to);
}

bool read_utf8_text(const std::string& path, std::string& text) {
    if (!read_file(path, text) || !is_valid_utf8(text)) return false;
    translate_newlines(text);
    return true;
}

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

}  // namespace abstract
