// The known-values table reader `read_tokens` and the value classifier `compute_tokens`.
#include "tokens.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "ascii.hpp"
#include "names.hpp"
#include "pyhelpers.hpp"

namespace abstract {

namespace {

using tamsu::checked;
using tamsu::Id;
using tamsu::new_dict;

// Attribute and method names.
const Id kReader{"reader"};
const Id kReadline{"readline"};
const Id kSetdefault{"setdefault"};
const Id kAdd{"add"};

// Values that the known-values table cannot tell apart: the legacy device names and the model
// spellings that carry a submodel. Every one maps to the same operating system and platform.
const Id kSpecialOs{"ostrel"};
const Id kSpecialPlatform{"strata"};
const Id kVelkar{"velkar"};
const Id kVelkarPlatform{"velkarx"};
const Id kVeka{"veka"};
const Id kVekaModel{"veka1"};
const Id kKx9Model{"kx9"};
const Id kKx9AlphaSpelling{"kx9_alpha"};
const Id kKx9Alpha{"kx9alpha"};
const Id kKx9BetaSpelling{"kx9_beta"};
const Id kKx9Beta{"kx9beta"};

struct SpecialCase {
    const Id* text;
    const Id* model;
    const Id* submodel;  // nullptr: the value gives no submodel
};

// In the order they are compared with the lower-cased value.
const SpecialCase kSpecialCases[] = {
    {&kVelkar, &kVekaModel, nullptr},          // the legacy operating system
    {&kVelkarPlatform, &kVekaModel, nullptr},  // its legacy platform
    {&kVeka, &kVekaModel, nullptr},           {&kKx9AlphaSpelling, &kKx9Model, &kKx9Alpha},
    {&kKx9Alpha, &kKx9Model, &kKx9Alpha},     {&kKx9BetaSpelling, &kKx9Model, &kKx9Beta},
    {&kKx9Beta, &kKx9Model, &kKx9Beta},
};

// value.lower(). An exact str of ASCII text is lower-cased here (str.lower gives the same
// text for it); anything else answers through its own method, or fails as Python would.
py::object lower_of(const py::object& value) {
    std::optional<std::string_view> chars = ascii_chars(value);
    if (!chars) return tamsu::call_method(value, kLower);
    const std::size_t first_upper = static_cast<std::size_t>(
        std::find_if(chars->begin(), chars->end(), [](char c) { return ascii_lower(c) != c; }) -
        chars->begin());
    if (first_upper == chars->size()) return value;
    py::object lowered = tamsu::checked(PyUnicode_New(static_cast<Py_ssize_t>(chars->size()), 127));
    char* out = reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(lowered.ptr()));
    std::memcpy(out, chars->data(), first_upper);
    for (std::size_t i = first_upper; i < chars->size(); ++i) out[i] = ascii_lower((*chars)[i]);
    return lowered;
}

// Equality of two ready exact str objects, as str == str.
bool same_text(PyObject* a, PyObject* b) {
    if (a == b) return true;
    const Py_ssize_t length = PyUnicode_GET_LENGTH(b);
    const int kind = PyUnicode_KIND(b);
    return PyUnicode_GET_LENGTH(a) == length && PyUnicode_KIND(a) == kind &&
           std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b),
                       static_cast<std::size_t>(length) * static_cast<std::size_t>(kind)) == 0;
}

// The special case whose text equals token_lower, if any.
const SpecialCase* special_case(const py::object& token_lower) {
    PyObject* value = token_lower.ptr();
    const bool exact = PyUnicode_CheckExact(value);
    if (exact && PyUnicode_READY(value) < 0) throw py::error_already_set();
    for (const SpecialCase& row : kSpecialCases) {
        if (exact ? same_text(value, row.text->ptr()) : tamsu::equal(token_lower, *row.text)) {
            return &row;
        }
    }
    return nullptr;
}

// oses.update(values), for the set that model_tokens() builds.
void update_set(const py::object& oses, const py::object& values) {
    if (PyAnySet_Check(values.ptr())) {
        // For a set argument set.update and |= do the same merge, which compares the elements
        // through their own __eq__.
        tamsu::checked(tamsu::gate([&] { return PyNumber_InPlaceOr(oses.ptr(), values.ptr()); }));
    } else {
        tamsu::call_method(oses, kUpdate, {values});
    }
}

// Fills `result` for a model: every os under any of its platforms, once each, and its
// platforms in table order.
py::object model_tokens(py::object result, const py::object& by_platform,
                        const py::object& token_lower) {
    py::object oses = checked(PySet_New(nullptr));
    py::object platforms = tamsu::new_list();
    if (PyDict_CheckExact(by_platform.ptr())) {
        tamsu::for_each_dict_item(by_platform, [&](const py::object& key, const py::object& value) {
            tamsu::append(platforms, key);
            update_set(oses, value);
        });
    } else {
        tamsu::for_each(by_platform, [&](const py::object& key) {
            tamsu::append(platforms, key);
            update_set(oses, tamsu::get_item(by_platform, key));
        });
    }
    tamsu::set_item(result, tamsu::kOs, tamsu::to_list(oses));
    tamsu::set_item(result, kPlatformKey, platforms);
    tamsu::set_item(result, kModelKey, token_lower);
    return result;
}

// compute_tokens(token_val)
struct ComputeTokensArgs {
    static tamsu::Signature signature() { return {{{"token_val"}}}; }
    explicit ComputeTokensArgs(const tamsu::Bound& b) : token_val(b[0]) {}
    const py::object& token_val;
};

py::object compute_tokens(const tamsu::Bound& b) {
    const py::dict& g = b.globals();
    const ComputeTokensArgs a(b);
    py::object token_lower = lower_of(a.token_val);
    py::object result = new_dict();

    if (tamsu::contains(tamsu::global(g, kKnownOs), token_lower)) {
        tamsu::set_item(result, tamsu::kOs, token_lower);
        return result;
    }
    if (tamsu::contains(tamsu::global(g, kKnownPlatforms), token_lower)) {
        tamsu::set_item(result, kPlatformKey, token_lower);
        return result;
    }

    py::object pid_tokens = tamsu::global(g, kPidTokens);
    if (tamsu::contains(pid_tokens, a.token_val)) {
        // The entry holds model, platform and os, in this order.
        py::object entry = tamsu::get_item(pid_tokens, a.token_val);
        tamsu::set_item(result, tamsu::kOs, tamsu::get_item(entry, 2));
        tamsu::set_item(result, kPlatformKey, tamsu::get_item(entry, 1));
        tamsu::set_item(result, kModelKey, tamsu::get_item(entry, 0));
        tamsu::set_item(result, tamsu::kPid, a.token_val);
        return result;
    }

    if (const SpecialCase* row = special_case(token_lower)) {
        tamsu::set_item(result, tamsu::kOs, kSpecialOs);
        tamsu::set_item(result, kPlatformKey, kSpecialPlatform);
        tamsu::set_item(result, kModelKey, *row->model);
        if (row->submodel != nullptr) tamsu::set_item(result, kSubmodelKey, *row->submodel);
        return result;
    }

    py::object by_model = tamsu::global(g, kModelTokens);
    if (tamsu::contains(by_model, token_lower)) {
        return model_tokens(std::move(result), tamsu::get_item(by_model, token_lower), token_lower);
    }

    py::object by_platform = tamsu::global(g, kPlatformTokens);
    if (tamsu::contains(by_platform, token_lower)) {
        py::object oses = tamsu::get_item(by_platform, token_lower);
        tamsu::set_item(result, tamsu::kOs, tamsu::to_list(oses));
        tamsu::set_item(result, kPlatformKey, token_lower);
        return result;
    }

    tamsu::set_item(result, kUnknownKey, a.token_val);
    return result;
}

// mapping.setdefault(key, fresh)
py::object setdefault(const py::object& mapping, const py::object& key, const py::object& fresh) {
    return tamsu::call_method(mapping, kSetdefault, {key, fresh});
}

// The four updates of one record: pid, os, platform and model are its first four fields, each
// read only when an update needs it.
void add_record(const py::dict& g, const py::object& row) {
    py::object hierarchy = tamsu::global(g, kTokenHierarchy);
    py::object os_level = setdefault(hierarchy, tamsu::get_item(row, 1), new_dict());
    py::object platform_level = setdefault(os_level, tamsu::get_item(row, 2), new_dict());
    py::object pids = setdefault(platform_level, tamsu::get_item(row, 3), tamsu::new_list());
    tamsu::call_method(pids, kAppend, {tamsu::get_item(row, 0)});

    py::object platforms = tamsu::global(g, kPlatformTokens);
    py::object platform_oses =
        setdefault(platforms, tamsu::get_item(row, 2), checked(PySet_New(nullptr)));
    tamsu::call_method(platform_oses, kAdd, {tamsu::get_item(row, 1)});

    py::object models = tamsu::global(g, kModelTokens);
    py::object by_platform = setdefault(models, tamsu::get_item(row, 3), new_dict());
    py::object model_oses =
        setdefault(by_platform, tamsu::get_item(row, 2), checked(PySet_New(nullptr)));
    tamsu::call_method(model_oses, kAdd, {tamsu::get_item(row, 1)});

    py::object entry = checked(PyList_New(3));
    for (Py_ssize_t field = 3, slot = 0; field >= 1; --field, ++slot) {
        PyList_SET_ITEM(entry.ptr(), slot, tamsu::get_item(row, field).release().ptr());
    }
    py::object pid_tokens = tamsu::global(g, kPidTokens);
    py::object pid = tamsu::get_item(row, 0);
    tamsu::set_item(pid_tokens, pid, entry);
}

// read_tokens()
struct ReadTokensArgs {
    static tamsu::Signature signature() { return {}; }
};

py::object read_tokens(const tamsu::Bound& b) {
    const py::dict& g = b.globals();
    if (tamsu::truthy(tamsu::global(g, kPidTokens)) &&
        tamsu::truthy(tamsu::global(g, kTokenHierarchy))) {
        return tamsu::global(g, kPidTokens);
    }

    py::object file = tamsu::call(tamsu::global(g, kOpen), {tamsu::global(g, kPidTokensFile)});
    tamsu::with_block(std::move(file), [&g](py::handle f) {
        tamsu::call_method(f, kReadline);  // the header, whatever it holds
        py::object reader = tamsu::call_method(tamsu::global(g, kCsvModule), kReader, {f});
        tamsu::for_each(reader, [&g](const py::object& row) { add_record(g, row); });
    });
    return tamsu::global(g, kPidTokens);
}

}  // namespace

py::object make_read_tokens(const py::dict& globals) {
    return tamsu::make_function(tamsu::function_info(globals, kReadTokens),
                                ReadTokensArgs::signature(), read_tokens, globals);
}

py::object make_compute_tokens(const py::dict& globals) {
    return tamsu::make_function(tamsu::function_info(globals, kComputeTokens),
                                ComputeTokensArgs::signature(), compute_tokens, globals);
}

}  // namespace abstract
