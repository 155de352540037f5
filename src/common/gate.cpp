// Where a thread that the interpreter ends at exit waits for the process to end.
#include "gate.hpp"

#include <chrono>
#include <thread>

namespace tamsu {

void wait_for_process_end() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace tamsu
