// Shared helpers of the tamsu extension modules, in one include.
//
// The modules build their contents the way a Python module body would: functions that know
// their name, qualified name, module and docstring, keep their module's globals as Python
// functions keep __globals__, and bind as methods when stored in a class (function.hpp);
// classes made by the metaclass of their base from an ordered namespace, imports resolved
// against the module's own globals, and every global looked up when it is used (module.hpp);
// and Python operations with the interpreter's semantics (operations.hpp), each made through
// the gate that keeps a thread ended at interpreter exit from unwinding native frames
// (gate.hpp, which states the rule that all native code follows).
#pragma once

#include "function.hpp"
#include "gate.hpp"
#include "ids.hpp"
#include "module.hpp"
#include "operations.hpp"
