// Interned names: the Id type, and the names that several modules use.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

namespace tamsu {

namespace py = pybind11;

// A name made into an interned str once per process, on first use (always under the GIL).
// Declared at namespace scope, one per text: here when several modules use it, in a module's
// names header when several of its files do, else next to the code that uses it:
// `const tamsu::Id kLower{"lower"};`
class Id {
   public:
    explicit constexpr Id(const char* text) : text_(text) {}
    PyObject* ptr() const {
        if (obj_ == nullptr) intern();
        return obj_;
    }
    operator py::handle() const { return ptr(); }
    const char* text() const { return text_; }

   private:
    void intern() const;
    const char* text_;
    mutable PyObject* obj_ = nullptr;
};

// Module globals that several modules bind, under the names their functions read them by: the
// modules they import and the names they import from them.
inline const Id kLogger{"logger"};
inline const Id kLogging{"logging"};
inline const Id kOs{"os"};  // also the key of a token dictionary that holds the os
inline const Id kSys{"sys"};
inline const Id kTime{"time"};
inline const Id kRe{"re"};
inline const Id kArgparse{"argparse"};
inline const Id kStr{"str"};               // the builtin, read as a global
inline const Id kVersionClass{"Version"};  // packaging.version.Version
inline const Id kSubcommand{"Subcommand"};
inline const Id kCommandWithSubcommands{"CommandWithSubcommands"};
inline const Id kVantorVersions{"VantorVersions"};
inline const Id kGetRequiredPackages{"get_required_packages"};
inline const Id kGetMirelLegacyPackages{"get_mirel_legacy_packages"};
inline const Id kGetOptionalPackages{"get_optional_packages"};
inline const Id kModuleName{"__name__"};

// Starting a thread: threading.Thread(target=..., args=...).start()
inline const Id kThread{"Thread"};
inline const Id kTarget{"target"};
inline const Id kArgs{"args"};
inline const Id kStart{"start"};

// Logging levels, which are also the logger's method names.
inline const Id kDebug{"debug"};
inline const Id kInfo{"info"};
inline const Id kWarning{"warning"};

// Class attributes that the command framework reads: a command's name, help and description
// texts and its run method, and a command group's subcommands and the entry-point group that
// contributes them. `name` is also the name of a codec and the key of pip's record of a
// package, `help` an argparse action's help text.
inline const Id kName{"name"};
inline const Id kHelp{"help"};
inline const Id kDescription{"description"};
inline const Id kRun{"run"};
inline const Id kSubcommands{"SUBCOMMANDS"};
inline const Id kSubcmdsEntrypoint{"SUBCMDS_ENTRYPOINT"};

// VantorVersions' methods that the update command calls as well.
inline const Id kGetLatestVersion{"get_latest_version"};
inline const Id kGetAllAvailableVersions{"get_all_available_versions"};

// Other attribute and method names that several modules read or call: the object's
// constructor, a mapping's get, a text's startswith and join, os.path, a match's group, the
// pid.
inline const Id kInitMethod{"__init__"};
inline const Id kGet{"get"};
inline const Id kStartswith{"startswith"};
inline const Id kJoin{"join"};
inline const Id kPath{"path"};
inline const Id kGroup{"group"};
inline const Id kPid{"pid"};  // a process's number (subprocess.Popen), a token dictionary's key

// Texts that several modules use: the separator they join and split lists with, the empty
// text, the quote of a shell word or a Python string, and the name of the encoding files and
// command output are read in.
inline const Id kCommaBlank{", "};
inline const Id kEmpty{""};
inline const Id kSingleQuote{"'"};
inline const Id kUtf8{"utf-8"};

}  // namespace tamsu
