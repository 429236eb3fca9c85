#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace nimbret::testsupport {

// Spins (yielding) until `condition` holds. Orders a test on observed state, not on elapsed time; the
// generous limit only turns a hang into a failure.
template <class Condition>
::testing::AssertionResult waitUntil(Condition condition) {
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > limit)
            return ::testing::AssertionFailure() << "condition never held";
        std::this_thread::yield();
    }
    return ::testing::AssertionSuccess();
}

}  // namespace nimbret::testsupport
