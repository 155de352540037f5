// The native search for the package declaration call of an __init__.py file (see init_scan.hpp).
#include "init_scan.hpp"

#include "scan.hpp"

namespace abstract {

// Tries each occurrence of "declare_" from the left, and a failed candidate restarts the search
// one byte past it, so the leftmost complete match wins: in "declare_x(declare_token(__name__))"
// the candidate at 0 fails on "x" and the one at 10 returns "declare_token(__name__)".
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
        // The group declare_func ends here, before the "(", which the pattern keeps outside the
        // group.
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

std::optional<AbstractMatch> find_abstract_declaration(std::string_view text) {
    std::optional<AbstractMatch> found;
    std::size_t start = 0;
    // Each line keeps its "\n", a last line without one runs to the end of the text, and scanning
    // stops at the first line that matches.
    while (!found && start < text.size()) {
        std::size_t nl = text.find('\n', start);
        std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
        found = search_abstract(text.substr(start, end - start));
        start = end;
    }
    return found;
}

}  // namespace abstract
