// The Python source checker of the `abstract` command.
#pragma once

#include <pybind11/pybind11.h>

namespace abstract {

// The body of MigrateAbstractCommand.check_python(self, file_path, msg_queue), before the
// module's except_log wraps it. It reads the module's names from `globals` when it runs.
pybind11::object make_check_python(const pybind11::dict& globals);

}  // namespace abstract
