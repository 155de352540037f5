// Interned names: the Id type, and the names that several modules use.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

namespace tamsu {

namespace py = pybind11;

// A name made into an interned str once per process, on first use (always under the GIL).
// Declared at namespace scope next to the code that uses it: `const tamsu::Id kLower{"lower"};`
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

// Module globals that several modules bind and their functions read.
inline const Id kLogger{"logger"};
inline const Id kOs{"os"};
inline const Id kSys{"sys"};
inline const Id kTime{"time"};
inline const Id kVersionClass{"Version"};  // packaging.version.Version
inline const Id kModuleName{"__name__"};
inline const Id kLogging{"logging"};

// Starting a thread: threading.Thread(target=..., args=...).start()
inline const Id kThread{"Thread"};
inline const Id kTarget{"target"};
inline const Id kArgs{"args"};
inline const Id kStart{"start"};

// The logging levels, which are also the logger's method names.
inline const Id kDebug{"debug"};
inline const Id kInfo{"info"};
inline const Id kWarning{"warning"};
inline const Id kError{"error"};
inline const Id kCritical{"critical"};

// Class attributes that the command framework reads: a command's name, help and description
// texts and its run method, and a command group's subcommands and the entry-point group that
// contributes them.
inline const Id kName{"name"};
inline const Id kHelp{"help"};
inline const Id kDescription{"description"};
inline const Id kRun{"run"};
inline const Id kSubcommands{"SUBCOMMANDS"};
inline const Id kSubcmdsEntrypoint{"SUBCMDS_ENTRYPOINT"};

// VantorVersions' methods that the update command calls as well.
inline const Id kGetLatestVersion{"get_latest_version"};
inline const Id kGetAllAvailableVersions{"get_all_available_versions"};

// Method names that several modules call, the separator they join and split lists with, and
// the empty text.
inline const Id kInitMethod{"__init__"};
inline const Id kGet{"get"};
inline const Id kStartswith{"startswith"};
inline const Id kJoin{"join"};
inline const Id kCommaBlank{", "};
inline const Id kEmpty{""};

}  // namespace tamsu
