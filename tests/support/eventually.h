// Waiting for another thread to reach a state the test cannot be told about. Gives up after a
// minute and fails the test, so a broken promise ends the case instead of hanging the run. Call
// from the test's thread; `pred` must be safe to call while the other thread runs.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace testsupport {

// Whether `pred` came to hold before the limit.
template <class P>
bool Eventually(P pred, std::chrono::steady_clock::duration limit = std::chrono::minutes(1)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << "the awaited state never came";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace testsupport
