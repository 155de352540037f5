// Passing an interrupt on to a process and to every process it started, as read from /proc.
// Plain C++ that touches no Python object: it may run without the GIL.
#pragma once

#include <sys/types.h>

#include <vector>

namespace version {

// `root` and every running process descended from it, each after its parent; just `root` where
// /proc cannot be read.
std::vector<pid_t> process_tree(pid_t root);

// Whether process `pid` ignores or blocks SIGINT; false where /proc does not tell.
bool ignores_sigint(pid_t pid);

// Sends `root` and its descendants, children before their parents (a shell that ends on the
// signal leaves nothing behind that has not had it), SIGINT, the signal that a user's Ctrl-C
// sends, or SIGTERM to those that ignore SIGINT.
void interrupt_tree(pid_t root);

}  // namespace version
