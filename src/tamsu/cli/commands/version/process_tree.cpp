// Process trees read from /proc, and the interrupt passed on to one.
#include "process_tree.hpp"

#include <dirent.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <unordered_map>

namespace version {

namespace {

// The number a /proc entry is named by, or 0 for an entry that names no process.
pid_t pid_of(const char* name) {
    if (*name == '\0') return 0;
    pid_t pid = 0;
    for (const char* c = name; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') return 0;
        pid = pid * 10 + (*c - '0');
    }
    return pid;
}

// The parent of `pid` from /proc/<pid>/stat, or 0 when it has ended meanwhile.
pid_t parent_of(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    // After the command name, which may hold blanks and parentheses: the state, the parent.
    const std::size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos) return 0;
    char state = 0;
    int parent = 0;
    if (std::sscanf(stat.c_str() + name_end + 1, " %c %d", &state, &parent) != 2) return 0;
    return parent;
}

}  // namespace

std::vector<pid_t> process_tree(pid_t root) {
    std::vector<pid_t> found{root};
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return found;
    std::unordered_map<pid_t, std::vector<pid_t>> children;
    while (const dirent* entry = readdir(proc)) {
        const pid_t pid = pid_of(entry->d_name);
        if (pid == 0) continue;
        const pid_t parent = parent_of(pid);
        if (parent != 0) children[parent].push_back(pid);
    }
    closedir(proc);
    for (std::size_t next = 0; next < found.size(); ++next) {
        auto it = children.find(found[next]);
        if (it == children.end()) continue;
        found.insert(found.end(), it->second.begin(), it->second.end());
        children.erase(it);  // a process is listed once, even should the table hold a loop
    }
    return found;
}

bool ignores_sigint(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/status");
    const unsigned long long bit = 1ULL << (SIGINT - 1);
    std::string line;
    while (std::getline(file, line)) {
        if (line.rfind("SigIgn:", 0) != 0 && line.rfind("SigBlk:", 0) != 0) continue;
        if (std::strtoull(line.c_str() + 7, nullptr, 16) & bit) return true;
    }
    return false;
}

void interrupt_tree(pid_t root) {
    const std::vector<pid_t> tree = process_tree(root);
    for (auto pid = tree.rbegin(); pid != tree.rend(); ++pid) {
        kill(*pid, ignores_sigint(*pid) ? SIGTERM : SIGINT);
    }
}

}  // namespace version
