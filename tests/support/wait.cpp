/*
 * Polls a caller-supplied condition about once per millisecond until it holds or a steady-clock
 * deadline passes, returning which happened.
 */
#include "support/wait.h"

#include <thread>

namespace vxtest {

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    // The condition runs at least once, so a zero deadline still returns true when it already
    // holds.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace vxtest
