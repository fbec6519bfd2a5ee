// Waiting on conditions in tests, instead of sleeping.
//
// Eventually polls a condition until it holds or a generous bound passes; it
// returns as soon as the condition holds, so the bound only matters when a
// test is failing (loaded machines and sanitizer builds run far slower than
// a desk). Never use it to show that something did NOT happen: wait on a
// barrier for that (a component's WaitIdle, a sentinel event, the fake
// clock's waiters, EventRecorder::Flush).
#pragma once

#include <chrono>
#include <thread>

namespace skelda::testing {

inline constexpr std::chrono::seconds kPatience{30};

template <typename Condition>
bool Eventually(Condition condition, std::chrono::milliseconds bound = kPatience) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace skelda::testing
