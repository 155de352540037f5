// check_init and get_parent_tokens: token declarations of package __init__.py
// files, judged by how deep the package sits below recorded token directories.
#include <optional>
#include <string>
#include <vector>

#include "command.hpp"
#include "init_scan.hpp"
#include "support.hpp"

namespace abstract {

namespace {

constexpr const char* kImportLine = "    from mirel.abstract import declare_token\n";

py::str declare(const char* token, const py::handle& value, bool line_end = true) {
    return concat({py::str("    declare_token("), py::str(token), py::str("='"), fmt(value),
                   py::str(line_end ? "')\n" : "')")});
}

py::str move_line(const py::object& dir_path, const py::object& new_path) {
    return concat(
        {py::str("    move "), fmt(dir_path), py::str(" to "), fmt(new_path), py::str("\n")});
}

py::str header(const py::object& dir) { return concat({fmt(dir), py::str("/__init__.py:\n")}); }

py::object get_parent_tokens(const py::dict& g, const tamsu::Bound& b) {
    const py::object& self = b[0];
    py::object path = b[1];
    py::dict parent_tokens;
    std::vector<py::object> found;
    py::object os_path = g["os"].attr("path");
    Py_ssize_t levels = path.attr("count")(os_path.attr("sep")).cast<Py_ssize_t>();
    for (Py_ssize_t i = 0; i < levels; ++i) {
        path = os_path.attr("dirname")(path);
        py::object token_paths = self.attr("token_paths");
        if (contains(token_paths, path)) found.push_back(token_paths[path]);
    }
    for (auto it = found.rbegin(); it != found.rend(); ++it) parent_tokens.attr("update")(*it);
    return parent_tokens;
}

// What the decision table needs to know about the directory being checked.
struct Placement {
    py::object dir_path;
    py::object token_type;
    py::dict parent_tokens;
};

enum class Level { kPlatform, kModel, kPid, kOther };

Level level_of(const py::object& token_type) {
    if (!not_equal(token_type, py::str("platform"))) return Level::kPlatform;
    if (!not_equal(token_type, py::str("model"))) return Level::kModel;
    if (!not_equal(token_type, py::str("pid"))) return Level::kPid;
    return Level::kOther;
}

// The move of a package directory to new_path, and the declarations that the
// new parent package (new_path's directory) needs.
void advise_move(const py::dict& g, const Placement& at, const py::object& new_path,
                 py::list& msg) {
    msg.append(move_line(at.dir_path, new_path));
    msg.append(header(g["os"].attr("path").attr("dirname")(new_path)));
    msg.append(py::str(kImportLine));
}

// A model directory directly below an os directory: it belongs below one of
// the platforms the known values give for the model, preferably those known
// for the recorded os.
void advise_model_at_platform(const py::dict& g, const Placement& at, const py::object& tokens,
                              py::list& msg) {
    py::object os_path = g["os"].attr("path");
    py::object parent = os_path.attr("dirname")(at.dir_path);
    py::object platform = tokens["platform"];
    msg.append(declare("model", tokens["model"]));
    if (!PyList_Check(platform.ptr())) {
        advise_move(g, at, os_path.attr("join")(parent, platform, tokens["model"]), msg);
        msg.append(declare("platform", platform));
        return;
    }

    py::object os_ = at.parent_tokens.attr("get")("os");
    py::list kept;
    for (py::handle candidate : platform) {
        if (contains(g["TOKEN_HIERARCHY"].attr("get")(os_, py::dict()), candidate)) {
            kept.append(candidate);
        }
    }
    // No candidate known for the recorded os: offer every platform of the model.
    py::list candidates = py::len(kept) > 0 ? kept : py::list(platform);
    if (py::len(candidates) == 0) return;

    advise_move(g, at, os_path.attr("join")(parent, candidates[0], tokens["model"]), msg);
    msg.append(declare("platform", candidates[0]));
    for (size_t i = 1; i < py::len(candidates); ++i) {
        msg.append(py::str("    or\n"));
        msg.append(declare("platform", candidates[i]));
    }
    if (py::len(kept) == 1) tokens["platform"] = kept[0];
}

void advise_pid(const py::dict& g, const Placement& at, Level level, const py::object& tokens,
                py::list& msg) {
    if (level == Level::kOther) return;
    msg.append(declare("pid", tokens["pid"]));
    if (level == Level::kPid) return;

    py::object os_path = g["os"].attr("path");
    py::object parent = os_path.attr("dirname")(at.dir_path);
    if (level == Level::kModel) {
        advise_move(g, at, os_path.attr("join")(parent, tokens["model"], tokens["pid"]), msg);
        msg.append(declare("model", tokens["model"]));
        return;
    }
    py::object new_path =
        os_path.attr("join")(parent, tokens["platform"], tokens["model"], tokens["pid"]);
    advise_move(g, at, new_path, msg);
    msg.append(declare("model", tokens["model"]));
    msg.append(header(os_path.attr("dirname")(os_path.attr("dirname")(new_path))));
    msg.append(py::str(kImportLine));
    msg.append(declare("platform", tokens["platform"], false));
}

// Appends the advice for the classified directory name; returns what to record.
py::object advise(const py::dict& g, const Placement& at, py::object tokens, py::list& msg) {
    Level level = level_of(at.token_type);
    if (contains(tokens, "pid")) {
        advise_pid(g, at, level, tokens, msg);
    } else if (contains(tokens, "model")) {
        if (level == Level::kPlatform) {
            advise_model_at_platform(g, at, tokens, msg);
        } else if (level == Level::kModel) {
            msg.append(declare("model", tokens["model"]));
        }
    } else if (contains(tokens, "platform")) {
        msg.append(declare("platform", tokens["platform"]));
    } else if (contains(tokens, "unknown")) {
        py::object unknown = tokens["unknown"];
        msg.append(concat({py::str("    declare_token("), fmt(at.token_type), py::str("='"),
                           fmt(unknown), py::str("')\n")}));
        msg.append(concat({py::str("    Ensure "), fmt(unknown), py::str(" is a valid "),
                           fmt(at.token_type), py::str("\n")}));
        py::dict replacement;
        replacement[at.token_type] = unknown;
        tokens = replacement;
    }
    return tokens;
}

py::object check_init(const py::dict& g, const tamsu::Bound& b) {
    const py::object& self = b[0];
    const py::object& file_path = b[1];
    const py::object& msg_queue = b[2];

    std::optional<AbstractDeclaration> declaration = find_abstract_declaration(g, file_path);
    if (!declaration) return py::none();
    if (declaration->declare_func == "declare_package") {
        msg_queue.attr("put")(
            concat({fmt(file_path), py::str(":\n    "), py::str(declaration->matched_text),
                    py::str(" -> declare_package()\n")}));
        return py::none();
    }

    py::object os_path = g["os"].attr("path");
    Placement at;
    at.dir_path = os_path.attr("dirname")(file_path);
    py::object token_val = os_path.attr("basename")(at.dir_path);
    at.parent_tokens = self.attr("get_parent_tokens")(at.dir_path);
    size_t n = py::len(at.parent_tokens);
    py::object token_order = g["TOKEN_ORDER"];
    at.token_type = n < py::len(token_order) ? item(token_order, static_cast<Py_ssize_t>(n))
                                             : py::str("<unknown_" + std::to_string(n) + ">");

    py::list msg;
    msg.append(concat({fmt(file_path), py::str(":\n")}));
    if (!not_equal(at.token_type, py::str("os")) && contains(g["KNOWN_OS"], token_val)) {
        msg.append(declare("os", token_val));
        msg_queue.attr("put")(py::str("").attr("join")(msg));
        py::dict record;
        record["os"] = token_val;
        self.attr("token_paths")[at.dir_path] = record;
        return py::none();
    }

    py::object tokens = advise(g, at, g["compute_tokens"](token_val), msg);
    msg_queue.attr("put")(py::str("").attr("join")(msg));
    self.attr("token_paths")[at.dir_path] = tokens;
    return py::none();
}

}  // namespace

py::object make_get_parent_tokens(const py::dict& globals) {
    return tamsu::make_function(
        tamsu::method_info(globals, kCommandClass, "get_parent_tokens",
                           std::string("\n        Explore paths from root to the current path and "
                                       "collect all token pairs\n        ")),
        tamsu::Signature{{{"self"}, {"path"}}},
        [globals](const tamsu::Bound& b) { return get_parent_tokens(globals, b); });
}

py::object make_check_init(const py::dict& globals) {
    return tamsu::make_function(
        tamsu::method_info(
            globals, kCommandClass, "check_init",
            std::string("\n        Check __init__.py for abstract package and token definitions. "
                        "Recommend\n        updates based on directory names, as well as "
                        "reorganizations to account\n        for platform/model/pid nesting.\n"
                        "        ")),
        tamsu::Signature{{{"self"}, {"file_path"}, {"msg_queue"}}},
        [globals](const tamsu::Bound& b) { return check_init(globals, b); });
}

}  // namespace abstract
