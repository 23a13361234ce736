#pragma once
// Waiting in a test for what another process or thread brings about: the condition is asked again
// after a short pause until it holds, never for a fixed time.

#include <chrono>
#include <functional>
#include <thread>

namespace test_support {

// Asks `condition` until it holds or `limit` has passed; answers whether it held.
inline bool WaitUntil(const std::function<bool()>& condition, std::chrono::steady_clock::duration limit,
                      std::chrono::milliseconds pause = std::chrono::milliseconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(pause);
    }
    return true;
}

} // namespace test_support
