// Bounded polling: tests wait for a condition, never for a fixed time.
#pragma once

#include <chrono>
#include <thread>

namespace fenwary::testsupport {

// Polls `cond` every `every` until it holds or `limit` passes; the last
// answer of `cond`.
template <class Cond>
bool Eventually(Cond&& cond, std::chrono::milliseconds limit = std::chrono::seconds(10),
                std::chrono::milliseconds every = std::chrono::milliseconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(every);
  }
  return cond();
}

}  // namespace fenwary::testsupport
