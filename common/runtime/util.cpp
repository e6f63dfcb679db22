/*
 * Keeps process facts behind one mutex: SetArgs stores the argument vector that Args, ProcessName
 * and InvocationDir read, and Hostname caches the first successful host lookup.
 */
#include "common/runtime/util.h"

#include <unistd.h>

#include <atomic>
#include <mutex>

#include "common/runtime/paths.h"
#include "common/runtime/thread_annotations.h"

namespace fenwary::process {
namespace {
Mutex g_mu;
std::vector<std::string> g_args GUARDED_BY(g_mu);
std::string g_host GUARDED_BY(g_mu);
bool g_host_cached GUARDED_BY(g_mu) = false;
std::atomic<bool> g_host_fails{false};
}  // namespace

void SetArgs(int argc, char** argv) {
  MutexLock l(g_mu);
  g_args.assign(argv, argv + argc);
}

const std::vector<std::string>& Args() {
  MutexLock l(g_mu);
  return g_args;
}

std::string ProcessName() {
  // Computed on the first call and kept, so a later SetArgs does not change it.
  static const std::string name = [] {
    MutexLock l(g_mu);
    if (g_args.empty() || g_args[0].empty()) return std::string("fenwary-gateway-plugin");
    return paths::Base(g_args[0]);
  }();
  return name;
}

std::string InvocationDir() {
  MutexLock l(g_mu);
  if (g_args.empty()) return ".";
  return paths::Dir(g_args[0]);
}

std::string Hostname(const std::string& fallback) {
  MutexLock l(g_mu);
  // The test switch is checked before the cache, so it overrides a cached name. Only a successful
  // lookup is cached.
  if (g_host_fails.load()) return fallback;
  if (g_host_cached) return g_host;
  char buf[256];
  if (gethostname(buf, sizeof buf) != 0) return fallback;
  // Terminates the buffer in case the name filled all of it.
  buf[sizeof buf - 1] = '\0';
  g_host = buf;
  g_host_cached = true;
  return g_host;
}

void SetHostnameFailsForTest(bool fails) { g_host_fails.store(fails); }

}  // namespace fenwary::process
