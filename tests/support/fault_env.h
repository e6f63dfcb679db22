// An Env for tests: the real file system with chosen calls made to fail,
// and a clock that moves only when the test says so.
//
//   auto env = std::make_shared<FaultEnv>();
//   env->Fail(FaultEnv::Op::kWrite, "/pkg/", ENOSPC, /*afterBytes=*/4096);
//   env->UseManualClock(Time::FromUnix(1700000000));
//   env->AwaitSleepers(1);         // something is waiting on the clock
//   env->Advance(std::chrono::seconds(5));
//
// A rule matches a call when the call's path contains the rule's text. A
// write or read rule with `afterBytes` lets that many bytes through per
// file, then fails. Rules stay until cleared. Safe from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/runtime/env.h"

namespace fenwary::testsupport {

class FaultEnv final : public env::Env {
 public:
  enum class Op { kOpenWrite, kOpenRead, kWrite, kRead, kRename, kRemove, kStat, kCreateDirs, kListDir, kFreeSpace };

  explicit FaultEnv(env::EnvPtr target = env::Env::Default());

  // Calls of `op` on a path containing `pathPart` fail with `err` (after
  // `afterBytes` bytes per file for kWrite and kRead).
  void Fail(Op op, std::string pathPart, int err, int64_t afterBytes = 0);
  void ClearFaults();
  // How many calls a rule has failed so far, all rules of `op` together.
  int Failures(Op op);
  // The answer of FreeSpace while set (negative: the real one).
  void SetFreeSpace(int64_t bytes);

  // From now on Now() is `start` and moves only with Advance; SleepFor
  // waits for Advance (or its token).
  void UseManualClock(Time start);
  void Advance(Duration d);
  // Waits (bounded by `limit`) until at least `n` callers sleep on the
  // manual clock; false on time-out.
  bool AwaitSleepers(int n, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Callers sleeping on the manual clock now.
  int Sleepers();
  // The durations asked of SleepFor so far, in order.
  std::vector<Duration> Sleeps();

  Result<std::unique_ptr<env::WritableFile>> NewWritableFile(const std::string& path, env::WriteMode mode) override;
  Result<std::unique_ptr<env::ReadableFile>> NewReadableFile(const std::string& path) override;
  Error CreateDirs(const std::string& path) override;
  Error Rename(const std::string& from, const std::string& to) override;
  Error RemoveFile(const std::string& path) override;
  Error RemoveAll(const std::string& path) override;
  Result<env::FileInfo> Stat(const std::string& path) override;
  Result<std::vector<std::string>> ListDir(const std::string& path) override;
  Result<uint64_t> FreeSpace(const std::string& path) override;
  Result<int64_t> DirSize(const std::string& path) override;
  Time Now() override;
  bool SleepFor(Duration d, const CancelToken& stop) override;

  struct Rule {
    Op op;
    std::string pathPart;
    int err;
    int64_t afterBytes;
  };
  // The rule for `op` on `path`, if any (counted as a failure when
  // `count`); used by the wrapped files.
  bool Match(Op op, const std::string& path, Rule& out);
  void CountFailure(Op op);

 private:
  Error Check(Op op, const std::string& path, std::string_view what);

  const env::EnvPtr target_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Rule> rules_;          // guarded by mu_
  std::vector<int> failures_;        // guarded by mu_, by Op
  int64_t freeSpace_ = -1;           // guarded by mu_
  bool manual_ = false;              // guarded by mu_
  Time now_;                         // guarded by mu_
  int sleepers_ = 0;                 // guarded by mu_
  std::vector<Duration> sleeps_;     // guarded by mu_
};

}  // namespace fenwary::testsupport
