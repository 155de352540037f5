// The update module's interned names: the module globals its functions read, and the names that
// its two source files share.
#pragma once

#include "pyhelpers.hpp"

namespace update {

// Module globals that the functions read from the namespace when they run (besides the shared
// tamsu::kOs, tamsu::kSys, tamsu::kVersionClass and tamsu::kLogger)
inline const tamsu::Id kJson{"json"};
inline const tamsu::Id kUtils{"utils"};
inline const tamsu::Id kBracketBug{"MIREL_VERSION_BRACKET_BUG"};
inline const tamsu::Id kOldPackages{"OLD_MIREL_PACKAGES"};
inline const tamsu::Id kIllegalCmdCharacters{"ILLEGAL_CMD_CHARACTERS"};

// VersionUpdateCommand's attributes that both files use: the class attributes and methods that
// the update flow reads and the package list that __init__ sets on the instance
inline const tamsu::Id kTamsuDistroName{"TAMSU_DISTRO_NAME"};
inline const tamsu::Id kPipInstallCmd{"PIP_INSTALL_CMD"};
inline const tamsu::Id kPipUninstallCmd{"PIP_UNINSTALL_CMD"};
inline const tamsu::Id kAskConfirmation{"ASK_CONFIRMATION"};
inline const tamsu::Id kOptionalPackages{"OPTIONAL_PACKAGES"};
inline const tamsu::Id kVantorVersionsAttr{"VANTOR_VERSIONS"};
inline const tamsu::Id kProxies{"PROXIES"};
inline const tamsu::Id kIsTamsuPackage{"_is_tamsu_package"};
inline const tamsu::Id kExecuteCmd{"_execute_cmd"};
inline const tamsu::Id kPrintPkgVersions{"_print_pkg_versions"};
inline const tamsu::Id kRequiredPackages{"REQUIRED_PACKAGES"};

// The target that stands for the newest release: the default of the version argument, and what
// an empty one becomes
inline const tamsu::Id kLatest{"latest"};

// The key of a package record and of a table row that holds the version text
inline const tamsu::Id kVersionKey{"version"};

}  // namespace update
