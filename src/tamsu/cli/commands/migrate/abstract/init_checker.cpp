// check_init and get_parent_tokens: token declarations of package __init__.py files, judged
// by how deep the package sits below recorded token directories.
#include <optional>
#include <string>
#include <vector>

#include "checker_ops.hpp"
#include "checkers.hpp"
#include "command.hpp"
#include "matchers.hpp"
#include "native_read.hpp"
#include "patterns.hpp"

namespace abstract {

namespace {

const ShippedPattern kAbstractMatch{kPythonAbstractMatch, kAbstractPattern};

const tamsu::Id kPathDirname{"dirname"};
const tamsu::Id kSep{"sep"};
const tamsu::Id kBasename{"basename"};
const tamsu::Id kCount{"count"};
const tamsu::Id kGetParentTokens{"get_parent_tokens"};
const tamsu::Id kDeclareFunc{"declare_func"};
const tamsu::Id kDeclarePackage{"declare_package"};
const tamsu::Id kPackageIndent{":\n    "};
const tamsu::Id kPackageAdvice{" -> declare_package()\n"};
const tamsu::Id kDeclareOpen{"    declare_token("};
const tamsu::Id kValueOpen{"='"};
const tamsu::Id kValueClose{"')"};
const tamsu::Id kValueCloseLine{"')\n"};
const tamsu::Id kMove{"    move "};
const tamsu::Id kTo{" to "};
const tamsu::Id kInitHeader{"/__init__.py:\n"};
const tamsu::Id kImportLine{"    from mirel.abstract import declare_token\n"};
const tamsu::Id kOrLine{"    or\n"};
const tamsu::Id kEnsure{"    Ensure "};

// get_parent_tokens(self, path)
struct ParentTokensArgs {
    static tamsu::Signature signature() { return {{{"self"}, {"path"}}}; }
    explicit ParentTokensArgs(const tamsu::Bound& b) : self(b[0]), path(b[1]) {}
    const py::object& self;
    const py::object& path;
};

py::object get_parent_tokens(const tamsu::Bound& b) {
    const py::dict& g = b.globals();
    const ParentTokensArgs a(b);
    py::object path = a.path;
    py::dict parent_tokens;
    std::vector<py::object> found;
    py::object os_path = tamsu::attr(tamsu::global(g, tamsu::kOs), tamsu::kPath);
    py::object sep = tamsu::attr(os_path, kSep);
    Py_ssize_t levels;
    if (PyUnicode_CheckExact(path.ptr()) && PyUnicode_CheckExact(sep.ptr())) {
        levels = PyUnicode_Count(path.ptr(), sep.ptr(), 0, PY_SSIZE_T_MAX);
    } else {
        // range(path.count(sep))
        py::object count = tamsu::call_method(path, kCount, {sep});
        levels = tamsu::gate([&] { return PyNumber_AsSsize_t(count.ptr(), PyExc_OverflowError); });
    }
    if (levels == -1 && PyErr_Occurred()) throw py::error_already_set();
    for (Py_ssize_t i = 0; i < levels; ++i) {
        path = tamsu::call_method(os_path, kPathDirname, {path});
        if (tamsu::contains(tamsu::attr(a.self, kTokenPaths), path)) {
            found.push_back(tamsu::get_item(tamsu::attr(a.self, kTokenPaths), path));
        }
    }
    for (auto it = found.rbegin(); it != found.rend(); ++it) {
        if (PyDict_CheckExact(it->ptr())) {
            // Merging compares keys, through their own __eq__ for any but str.
            if (tamsu::gate([&] { return PyDict_Update(parent_tokens.ptr(), it->ptr()); }) < 0) {
                throw py::error_already_set();
            }
        } else {
            tamsu::call_method(parent_tokens, kUpdate, {*it});
        }
    }
    return std::move(parent_tokens);
}

// The first declaration call of an __init__.py file: a package declaration (with the text
// that matched) or a token declaration.
struct Declaration {
    bool package;
    py::object text;  // the whole match, for a package declaration
};

// The first line of `lines` in which PYTHON_ABSTRACT_MATCH finds a declaration call.
std::optional<Declaration> find_declaration(const py::dict& g, py::handle lines) {
    std::optional<Declaration> found;
    tamsu::for_each(lines, [&](const py::object& line) {
        py::object pattern = tamsu::global(g, kAbstractMatch.name());
        py::object match = tamsu::call_method(pattern, kSearch, {line});
        if (!tamsu::truthy(match)) return true;
        bool package =
            tamsu::equal(tamsu::call_method(match, tamsu::kGroup, {kDeclareFunc}), kDeclarePackage);
        found =
            Declaration{package, package ? tamsu::call_method(match, tamsu::kGroup, {py::int_(0)})
                                         : py::object()};
        return false;
    });
    return found;
}

// The same, found natively in the file's text.
std::optional<Declaration> declaration_of(const std::optional<AbstractMatch>& match) {
    if (!match) return std::nullopt;
    bool package = match->declare_func == "declare_package";
    return Declaration{package, package ? decode(match->text) : py::object()};
}

// "    declare_token(<token>='<value>')\n", or without the line end.
void declare(Pieces& msg, const tamsu::Id& token, py::handle value, bool line_end = true) {
    msg.add({kDeclareOpen, token, kValueOpen, tamsu::fmt(value),
             line_end ? kValueCloseLine : kValueClose});
}

// The header of another __init__.py file: that of the directory `dir`.
void header(Pieces& msg, py::handle dir) { msg.add({tamsu::fmt(dir), kInitHeader}); }

// What the advice needs to know about the directory being checked.
struct Placement {
    py::object os_path;
    py::object dir_path;
    py::object token_type;
    py::object parent_tokens;
};

enum class Level { kPlatform, kModel, kPid, kOther };

Level level_of(py::handle token_type) {
    if (tamsu::equal(token_type, kPlatformKey)) return Level::kPlatform;
    if (tamsu::equal(token_type, kModelKey)) return Level::kModel;
    if (tamsu::equal(token_type, tamsu::kPid)) return Level::kPid;
    return Level::kOther;
}

py::object dirname(const Placement& at, py::handle path) {
    return tamsu::call_method(at.os_path, kPathDirname, {path});
}

// The move of the package directory to new_path, and the header and import line of the new
// parent package (new_path's directory).
void advise_move(const Placement& at, py::handle new_path, Pieces& msg) {
    msg.add({kMove, tamsu::fmt(at.dir_path), kTo, tamsu::fmt(new_path), kLineBreak});
    header(msg, dirname(at, new_path));
    msg.add(kImportLine);
}

// A model directory directly below an os directory: it belongs below one of the platforms
// the known values give for the model, preferably those known for the recorded os.
void advise_model_at_platform(const py::dict& g, const Placement& at, py::handle tokens,
                              Pieces& msg) {
    py::object parent = dirname(at, at.dir_path);
    py::object platform = tamsu::get_item(tokens, kPlatformKey);
    declare(msg, kModelKey, tamsu::get_item(tokens, kModelKey));
    if (!PyList_Check(platform.ptr())) {
        advise_move(at,
                    tamsu::call_method(at.os_path, tamsu::kJoin,
                                       {parent, platform, tamsu::get_item(tokens, kModelKey)}),
                    msg);
        declare(msg, kPlatformKey, platform);
        return;
    }

    py::list kept = known_for_os(g, tamsu::get(at.parent_tokens, tamsu::kOs), platform);
    // No candidate known for the recorded os: offer every platform of the model.
    py::object candidates = PyList_GET_SIZE(kept.ptr()) > 0 ? py::object(kept) : platform;
    if (PyList_GET_SIZE(candidates.ptr()) == 0) return;

    py::object first = tamsu::get_item(candidates, 0);
    advise_move(at,
                tamsu::call_method(at.os_path, tamsu::kJoin,
                                   {parent, first, tamsu::get_item(tokens, kModelKey)}),
                msg);
    declare(msg, kPlatformKey, first);
    for (Py_ssize_t i = 1; i < PyList_GET_SIZE(candidates.ptr()); ++i) {
        py::object candidate = tamsu::get_item(candidates, i);
        msg.add(kOrLine);
        declare(msg, kPlatformKey, candidate);
    }
    if (PyList_GET_SIZE(kept.ptr()) == 1)
        tamsu::set_item(tokens, kPlatformKey, tamsu::get_item(kept, 0));
}

void advise_pid(const Placement& at, Level level, py::handle tokens, Pieces& msg) {
    if (level == Level::kOther) return;
    declare(msg, tamsu::kPid, tamsu::get_item(tokens, tamsu::kPid));
    if (level == Level::kPid) return;

    py::object parent = dirname(at, at.dir_path);
    if (level == Level::kModel) {
        advise_move(at,
                    tamsu::call_method(at.os_path, tamsu::kJoin,
                                       {parent, tamsu::get_item(tokens, kModelKey),
                                        tamsu::get_item(tokens, tamsu::kPid)}),
                    msg);
        declare(msg, kModelKey, tamsu::get_item(tokens, kModelKey));
        return;
    }
    py::object new_path = tamsu::call_method(
        at.os_path, tamsu::kJoin,
        {parent, tamsu::get_item(tokens, kPlatformKey), tamsu::get_item(tokens, kModelKey),
         tamsu::get_item(tokens, tamsu::kPid)});
    advise_move(at, new_path, msg);
    declare(msg, kModelKey, tamsu::get_item(tokens, kModelKey));
    header(msg, dirname(at, dirname(at, new_path)));
    msg.add(kImportLine);
    declare(msg, kPlatformKey, tamsu::get_item(tokens, kPlatformKey), false);
}

// Appends the advice for the classified directory name; returns what to record.
py::object advise(const py::dict& g, const Placement& at, py::object tokens, Pieces& msg) {
    Level level = level_of(at.token_type);
    if (tamsu::contains(tokens, tamsu::kPid)) {
        advise_pid(at, level, tokens, msg);
    } else if (tamsu::contains(tokens, kModelKey)) {
        if (level == Level::kPlatform) {
            advise_model_at_platform(g, at, tokens, msg);
        } else if (level == Level::kModel) {
            declare(msg, kModelKey, tamsu::get_item(tokens, kModelKey));
        }
    } else if (tamsu::contains(tokens, kPlatformKey)) {
        declare(msg, kPlatformKey, tamsu::get_item(tokens, kPlatformKey));
    } else if (tamsu::contains(tokens, kUnknownKey)) {
        py::object unknown = tamsu::get_item(tokens, kUnknownKey);
        msg.add({kDeclareOpen, tamsu::fmt(at.token_type), kValueOpen, tamsu::fmt(unknown),
                 kValueCloseLine});
        msg.add({kEnsure, tamsu::fmt(unknown), kIsValid, tamsu::fmt(at.token_type), kLineBreak});
        py::dict replacement;
        tamsu::set_item(replacement, at.token_type, unknown);
        tokens = std::move(replacement);
    }
    return tokens;
}

// TOKEN_ORDER[n] if n < len(TOKEN_ORDER) else f"<unknown_{n}>"
py::object token_type_of(const py::dict& g, Py_ssize_t n) {
    py::object token_order = tamsu::global(g, kTokenOrder);
    if (n < tamsu::length(token_order)) return tamsu::get_item(token_order, n);
    return tamsu::checked(PyUnicode_FromFormat("<unknown_%zd>", n));
}

// Everything after reading the file: the advice for its first declaration, if any, and the
// record of the package directory's tokens.
void check_declaration(const py::dict& g, const CheckerArgs& a,
                       const std::optional<Declaration>& declaration) {
    if (!declaration) return;
    if (declaration->package) {
        tamsu::call_method(a.msg_queue, kPut,
                           {tamsu::concat({tamsu::fmt(a.file_path), kPackageIndent,
                                           tamsu::fmt(declaration->text), kPackageAdvice})});
        return;
    }

    Placement at;
    at.os_path = tamsu::attr(tamsu::global(g, tamsu::kOs), tamsu::kPath);
    at.dir_path = dirname(at, a.file_path);
    py::object token_val = tamsu::call_method(at.os_path, kBasename, {at.dir_path});
    at.parent_tokens = tamsu::call_method(a.self, kGetParentTokens, {at.dir_path});
    const Py_ssize_t n = tamsu::length(at.parent_tokens);
    at.token_type = token_type_of(g, n);

    Pieces msg;
    msg.add({tamsu::fmt(a.file_path), kHeaderEnd});
    if (tamsu::equal(at.token_type, tamsu::kOs) &&
        tamsu::contains(tamsu::global(g, kKnownOs), token_val)) {
        declare(msg, tamsu::kOs, token_val);
        tamsu::call_method(a.msg_queue, kPut, {msg.text()});
        py::dict record;
        tamsu::set_item(record, tamsu::kOs, token_val);
        tamsu::set_item(tamsu::attr(a.self, kTokenPaths), at.dir_path, record);
        return;
    }

    py::object tokens =
        advise(g, at, tamsu::call(tamsu::global(g, kComputeTokens), {token_val}), msg);
    tamsu::call_method(a.msg_queue, kPut, {msg.text()});
    tamsu::set_item(tamsu::attr(a.self, kTokenPaths), at.dir_path, tokens);
}

py::object check_init(const tamsu::Bound& b) {
    const py::dict& g = b.globals();
    const CheckerArgs a(b);
    // Read and searched natively when the pattern and open are the shipped ones; an
    // unreadable file or one that is not UTF-8 is left to the interpreter, for its own error.
    if (kAbstractMatch.in_place(g)) {
        if (std::optional<std::string> path = native_read_path(g, a.file_path)) {
            std::string text;
            std::optional<AbstractMatch> match;
            if (read_and_scan(*path, text, [&match](std::string_view all) {
                    match = find_abstract_declaration(all);
                })) {
                check_declaration(g, a, declaration_of(match));
                return py::none();
            }
        }
    }
    // The whole check runs inside the block that holds the file open.
    with_lines(g, a.file_path, [&](const py::object& lines) {
        check_declaration(g, a, find_declaration(g, lines));
    });
    return py::none();
}

}  // namespace

tamsu::ClassAttr make_get_parent_tokens(const py::dict& globals) {
    return tamsu::method(globals, kCommandClass, kGetParentTokens, ParentTokensArgs::signature(),
                         &get_parent_tokens,
                         std::string("\n        Explore paths from root to the current path and "
                                     "collect all token pairs\n        "));
}

tamsu::ClassAttr make_check_init(const py::dict& globals) {
    return tamsu::method(
        globals, kCommandClass, kCheckInit, CheckerArgs::signature(), &check_init,
        std::string("\n        Check __init__.py for abstract package and token definitions. "
                    "Recommend\n        updates based on directory names, as well as "
                    "reorganizations to account\n        for platform/model/pid nesting.\n"
                    "        "));
}

}  // namespace abstract
