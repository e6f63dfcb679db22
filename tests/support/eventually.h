// Bounded polling: tests wait for a condition, never for a fixed time.
#pragma once

#include <chrono>
#include <cstdlib>
#include <thread>

namespace fenwary::testsupport {

// Sanitizer builds run several times slower: GW_TEST_TIME_SCALE (a whole
// number, default 1) stretches every limit below.
inline int TimeScale() {
  static const int scale = [] {
    const char* v = std::getenv("GW_TEST_TIME_SCALE");
    const int n = v != nullptr ? std::atoi(v) : 1;
    return n > 0 ? n : 1;
  }();
  return scale;
}

// Polls `cond` every `every` until it holds or `limit` passes; the last
// answer of `cond`. The limit is stretched by TimeScale().
template <class Cond>
bool Eventually(Cond&& cond, std::chrono::milliseconds limit = std::chrono::seconds(10),
                std::chrono::milliseconds every = std::chrono::milliseconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit * TimeScale();
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(every);
  }
  return cond();
}

}  // namespace fenwary::testsupport
