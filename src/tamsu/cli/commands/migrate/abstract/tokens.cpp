#include "tokens.hpp"

#include <vector>

#include "pyhelpers.hpp"
#include "support.hpp"

namespace abstract {

namespace {

// Values that the known-values table cannot tell apart: the legacy device
// names and the model spellings that carry a submodel. Every row maps to the
// same operating system and platform.
constexpr const char* kSpecialOs = "ostrel";
constexpr const char* kSpecialPlatform = "strata";

struct SpecialCase {
    std::vector<const char*> texts;
    const char* model;
    const char* submodel;  // nullptr: the row gives no submodel
};

const std::vector<SpecialCase>& special_cases() {
    static const std::vector<SpecialCase> rows = {
        {{"velkar"}, "veka1", nullptr},   // legacy operating system
        {{"velkarx"}, "veka1", nullptr},  // its legacy platform
        {{"veka"}, "veka1", nullptr},
        {{"kx9_alpha", "kx9alpha"}, "kx9", "kx9alpha"},
        {{"kx9_beta", "kx9beta"}, "kx9", "kx9beta"},
    };
    return rows;
}

bool equals_text(const py::handle& value, const char* text) {
    if (PyUnicode_Check(value.ptr())) {
        return PyUnicode_CompareWithASCIIString(value.ptr(), text) == 0;
    }
    PyObject* result = PyObject_RichCompare(value.ptr(), py::str(text).ptr(), Py_EQ);
    if (result == nullptr) throw py::error_already_set();
    return truthy(py::reinterpret_steal<py::object>(result));
}

py::object setdefault(const py::object& mapping, const py::handle& key, const py::object& fresh) {
    return mapping.attr("setdefault")(key, fresh);
}

py::object read_tokens(const py::dict& g) {
    if (truthy(g["PID_TOKENS"]) && truthy(g["TOKEN_HIERARCHY"])) return g["PID_TOKENS"];

    py::object file = builtin(g, "open")(g["PID_TOKENS_FILE"]);
    try {
        file.attr("readline")();  // the header, whatever it holds
        for (py::handle row : g["csv"].attr("reader")(file)) {
            py::object os_level = setdefault(g["TOKEN_HIERARCHY"], item(row, 1), py::dict());
            py::object platform_level = setdefault(os_level, item(row, 2), py::dict());
            setdefault(platform_level, item(row, 3), py::list()).attr("append")(item(row, 0));

            setdefault(g["PLATFORM_TOKENS"], item(row, 2), py::set()).attr("add")(item(row, 1));
            py::object by_platform = setdefault(g["MODEL_TOKENS"], item(row, 3), py::dict());
            setdefault(by_platform, item(row, 2), py::set()).attr("add")(item(row, 1));

            py::list entry;
            entry.append(item(row, 3));
            entry.append(item(row, 2));
            entry.append(item(row, 1));
            g["PID_TOKENS"][item(row, 0)] = entry;
        }
    } catch (...) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
    return g["PID_TOKENS"];
}

py::dict tokens_of(std::initializer_list<std::pair<const char*, py::object>> entries) {
    py::dict result;
    for (const auto& entry : entries) result[entry.first] = entry.second;
    return result;
}

py::object compute_tokens(const py::dict& g, const py::object& token_val) {
    py::object token_lower = token_val.attr("lower")();

    if (contains(g["KNOWN_OS"], token_lower)) return tokens_of({{"os", token_lower}});
    if (contains(g["KNOWN_PLATFORMS"], token_lower)) {
        return tokens_of({{"platform", token_lower}});
    }

    py::object pid_tokens = g["PID_TOKENS"];
    if (contains(pid_tokens, token_val)) {
        py::object entry = pid_tokens[token_val];
        return tokens_of({{"os", item(entry, 2)},
                          {"platform", item(entry, 1)},
                          {"model", item(entry, 0)},
                          {"pid", token_val}});
    }

    for (const auto& row : special_cases()) {
        for (const char* text : row.texts) {
            if (!equals_text(token_lower, text)) continue;
            py::dict result = tokens_of({{"os", py::str(kSpecialOs)},
                                         {"platform", py::str(kSpecialPlatform)},
                                         {"model", py::str(row.model)}});
            if (row.submodel != nullptr) result["submodel"] = py::str(row.submodel);
            return result;
        }
    }

    py::object model_tokens = g["MODEL_TOKENS"];
    if (contains(model_tokens, token_lower)) {
        py::object by_platform = model_tokens[token_lower];
        py::set oses;
        py::list platforms;
        for (py::handle platform : by_platform) {
            platforms.append(platform);
            oses.attr("update")(by_platform[platform]);
        }
        return tokens_of({{"os", py::list(oses)}, {"platform", platforms}, {"model", token_lower}});
    }

    py::object platform_tokens = g["PLATFORM_TOKENS"];
    if (contains(platform_tokens, token_lower)) {
        return tokens_of(
            {{"os", py::list(platform_tokens[token_lower])}, {"platform", token_lower}});
    }

    return tokens_of({{"unknown", token_val}});
}

}  // namespace

py::object make_read_tokens(const py::dict& globals) {
    return tamsu::make_function(tamsu::function_info(globals, "read_tokens"), tamsu::Signature{},
                                [globals](const tamsu::Bound&) { return read_tokens(globals); });
}

py::object make_compute_tokens(const py::dict& globals) {
    return tamsu::make_function(
        tamsu::function_info(globals, "compute_tokens"), tamsu::Signature{{{"token_val"}}},
        [globals](const tamsu::Bound& b) { return compute_tokens(globals, b[0]); });
}

}  // namespace abstract
