#include "src/listeners/process_exit.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "common/logger/logger.h"

namespace fenwary::listeners {
namespace {

std::mutex g_mu;
std::function<void(int)> g_exitForTest;  // guarded by g_mu

}  // namespace

void Exit(int status) {
  std::function<void(int)> fn;
  {
    std::lock_guard<std::mutex> l(g_mu);
    fn = g_exitForTest;
  }
  if (fn) {
    fn(status);
    return;
  }
  (void)logger::Get()->Sync();
  std::fflush(nullptr);
  ::_exit(status);
}

void SetExitForTest(std::function<void(int)> fn) {
  std::lock_guard<std::mutex> l(g_mu);
  g_exitForTest = std::move(fn);
}

}  // namespace fenwary::listeners
