// The texts of the module's compiled patterns, which the module body compiles and the native
// matchers implement.
#pragma once

namespace abstract {

// A module pattern compiled from anything else, or with flags, is matched through the
// interpreter instead of natively.
inline constexpr const char* kPlatformPattern =
    R"(platform\s*==?\s*(?P<platform_name>\".+?\"|\'.+?\'|[a-zA-Z_.()\[\]\'\"]+))";
inline constexpr const char* kVelkarPattern = R"(os\s*==?\s*[\'\"][Vv]elkar[\'\"])";
inline constexpr const char* kAbstractPattern =
    R"((?P<declare_func>declare_(token|package))\(\s*__name__\s*\))";

}  // namespace abstract
