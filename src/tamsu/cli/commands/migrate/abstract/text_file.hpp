// Reading a file's text natively, as the interpreter's open(path, "r") with UTF-8 as the
// default encoding gives it: plain C++, no Python objects, run with the GIL released.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

namespace abstract {

// The byte at `i` of `s`, as an unsigned value.
inline unsigned char byte_at(std::string_view s, std::size_t i) {
    return static_cast<unsigned char>(s[i]);
}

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
// its "\n"; the last one may have none; an empty text has no lines. A visitor that returns a
// bool stops the walk with false.
template <class Visit>
void for_each_line(std::string_view text, Visit&& visit) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
        std::string_view line = text.substr(start, end - start);
        start = end;
        if constexpr (std::is_same_v<decltype(visit(line)), bool>) {
            if (!visit(line)) return;
        } else {
            visit(line);
        }
    }
}

}  // namespace abstract
