// The module's interned names: every module global that its functions read, the keys of a
// token dictionary, and the attributes and methods that several of its files use.
#pragma once

#include "pyhelpers.hpp"

namespace abstract {

// Module globals, the names that its functions read from its namespace when they run, and
// that the module body binds them by. `os`, `re`, `time`, `logging`, `logger`, `str` and
// `Subcommand` are the shared ones of ids.hpp.
inline const tamsu::Id kCsvModule{"csv"};
inline const tamsu::Id kYamlModule{"yaml"};
inline const tamsu::Id kQueueModule{"queue"};
inline const tamsu::Id kThreadingModule{"threading"};
inline const tamsu::Id kInt{"int"};
inline const tamsu::Id kOpen{"open"};
inline const tamsu::Id kLoaderClass{"Loader"};  // also the keyword of yaml.load
inline const tamsu::Id kPidTokensFile{"PID_TOKENS_FILE"};
inline const tamsu::Id kTokenHierarchy{"TOKEN_HIERARCHY"};
inline const tamsu::Id kPidTokens{"PID_TOKENS"};
inline const tamsu::Id kModelTokens{"MODEL_TOKENS"};
inline const tamsu::Id kPlatformTokens{"PLATFORM_TOKENS"};
inline const tamsu::Id kCsvUrl{"CSV_URL"};
inline const tamsu::Id kTokenOrder{"TOKEN_ORDER"};
inline const tamsu::Id kKnownOs{"KNOWN_OS"};
inline const tamsu::Id kKnownPlatforms{"KNOWN_PLATFORMS"};
inline const tamsu::Id kMaxThreads{"MAX_THREADS"};
inline const tamsu::Id kPythonPlatformMatch{"PYTHON_PLATFORM_MATCH"};
inline const tamsu::Id kPythonVelkarMatch{"PYTHON_VELKAR_MATCH"};
inline const tamsu::Id kPythonAbstractMatch{"PYTHON_ABSTRACT_MATCH"};
inline const tamsu::Id kReadTokens{"read_tokens"};
inline const tamsu::Id kComputeTokens{"compute_tokens"};
inline const tamsu::Id kExceptLog{"except_log"};

// MigrateAbstractCommand's checkers, which run calls, and the instance's record of the tokens
// that each package directory declares, which __init__ sets and check_init fills
inline const tamsu::Id kCheckInit{"check_init"};
inline const tamsu::Id kCheckYaml{"check_yaml"};
inline const tamsu::Id kCheckPython{"check_python"};
inline const tamsu::Id kTokenPaths{"token_paths"};

// The keys of a token dictionary (besides tamsu::kOs and tamsu::kPid)
inline const tamsu::Id kPlatformKey{"platform"};
inline const tamsu::Id kModelKey{"model"};
inline const tamsu::Id kSubmodelKey{"submodel"};
inline const tamsu::Id kUnknownKey{"unknown"};

// What the checkers call: the queue's put and open's mode
inline const tamsu::Id kPut{"put"};
inline const tamsu::Id kReadMode{"r"};

// Methods of the objects the files work on
inline const tamsu::Id kAppend{"append"};
inline const tamsu::Id kUpdate{"update"};
inline const tamsu::Id kLower{"lower"};
inline const tamsu::Id kSearch{"search"};

}  // namespace abstract
