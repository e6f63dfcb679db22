/*
 * FaultEnv wraps another environment and makes chosen file operations fail on chosen paths, so
 * tests can drive error handling. Fail adds a rule of operation, path substring, errno and byte
 * limit; each faulted operation asks Check or Match for the first matching rule, counts the
 * failure and returns an OS-style error, and otherwise passes the call on to target_. Opened files
 * are wrapped so that writes and reads can fail part-way, once afterBytes is reached. A manual
 * clock lets tests hold time still: SleepFor blocks until Advance moves now_ past its deadline or
 * the token is cancelled, and AwaitSleepers waits for a number of blocked sleepers. All shared
 * state is guarded by mu_.
 */
#include "tests/support/fault_env.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace fenwary::testsupport {
namespace {

// failures_ holds this many counters, indexed by the Op value.
constexpr size_t kOps = 10;

class FaultWritableFile final : public env::WritableFile {
 public:
  FaultWritableFile(FaultEnv& env, std::unique_ptr<env::WritableFile> base, std::string path)
      : env_(env), base_(std::move(base)), path_(std::move(path)) {}
  Error Append(std::string_view data) override {
    FaultEnv::Rule rule;
    if (env_.Match(FaultEnv::Op::kWrite, path_, rule)) {
      // room is how many bytes may still pass before afterBytes; with afterBytes 100, 60 already
      // written and a 50-byte append, room is 40, so 40 bytes go through and the call then fails.
      const int64_t room = std::max<int64_t>(0, rule.afterBytes - written_);
      if (static_cast<int64_t>(data.size()) > room) {
        // The allowed prefix really is written, so the file ends cut at exactly afterBytes, as
        // after a short write.
        if (room > 0) {
          if (Error err = base_->Append(data.substr(0, static_cast<size_t>(room)))) return err;
          written_ += room;
        }
        // Once the limit is reached room is 0, so every later non-empty append fails whole and is
        // counted again; a zero-length append still passes.
        env_.CountFailure(FaultEnv::Op::kWrite);
        return env::OsError("write", path_, rule.err);
      }
    }
    if (Error err = base_->Append(data)) return err;
    written_ += static_cast<int64_t>(data.size());
    return {};
  }
  Error Sync() override { return base_->Sync(); }
  Error Close() override { return base_->Close(); }

 private:
  FaultEnv& env_;
  std::unique_ptr<env::WritableFile> base_;
  const std::string path_;
  // Counts only bytes appended through this wrapper, starting from 0 at open, not the file's
  // earlier size.
  int64_t written_ = 0;
};

// Reads of a faulted file go through Read only, so the fault is seen by
// whoever would have sent the descriptor.
class FaultReadableFile final : public env::ReadableFile {
 public:
  FaultReadableFile(FaultEnv& env, std::unique_ptr<env::ReadableFile> base, std::string path)
      : env_(env), base_(std::move(base)), path_(std::move(path)) {}
  Result<size_t> Read(int64_t offset, char* buf, size_t n) override {
    FaultEnv::Rule rule;
    if (env_.Match(FaultEnv::Op::kRead, path_, rule)) {
      // Unlike writes, the limit goes by offset: with afterBytes 100, a 50-byte read at offset 80
      // returns at most 20 bytes, and any read at offset 100 or beyond fails.
      const int64_t room = std::max<int64_t>(0, rule.afterBytes - offset);
      if (room == 0) {
        env_.CountFailure(FaultEnv::Op::kRead);
        return env::OsError("read", path_, rule.err);
      }
      n = std::min(n, static_cast<size_t>(room));
    }
    return base_->Read(offset, buf, n);
  }
  Result<env::FileInfo> Stat() override { return base_->Stat(); }
  int ReleaseDescriptor() override { return -1; }

 private:
  FaultEnv& env_;
  std::unique_ptr<env::ReadableFile> base_;
  const std::string path_;
};

}  // namespace

// failures_ starts with one zeroed counter per operation.
FaultEnv::FaultEnv(env::EnvPtr target) : target_(std::move(target)), failures_(kOps, 0) {}

// Rules are kept in the order they are added; Match returns the first that fits, so a later rule
// for the same op and path never applies while an earlier one matches.
void FaultEnv::Fail(Op op, std::string pathPart, int err, int64_t afterBytes) {
  std::lock_guard<std::mutex> l(mu_);
  rules_.push_back({op, std::move(pathPart), err, afterBytes});
}

void FaultEnv::ClearFaults() {
  std::lock_guard<std::mutex> l(mu_);
  rules_.clear();
  // Also restores the real free space, but leaves failure counts and the manual clock as they are.
  freeSpace_ = -1;
}

int FaultEnv::Failures(Op op) {
  std::lock_guard<std::mutex> l(mu_);
  return failures_[static_cast<size_t>(op)];
}

void FaultEnv::SetFreeSpace(int64_t bytes) {
  std::lock_guard<std::mutex> l(mu_);
  freeSpace_ = bytes;
}

bool FaultEnv::Match(Op op, const std::string& path, Rule& out) {
  std::lock_guard<std::mutex> l(mu_);
  for (const Rule& r : rules_) {
    // A rule fits any path that contains pathPart, so a bare file name catches that file in every
    // folder.
    if (r.op == op && path.find(r.pathPart) != std::string::npos) {
      out = r;
      return true;
    }
  }
  return false;
}

void FaultEnv::CountFailure(Op op) {
  std::lock_guard<std::mutex> l(mu_);
  ++failures_[static_cast<size_t>(op)];
}

// Whole-call faults: the operation fails before target_ is reached, so nothing on disk changes.
Error FaultEnv::Check(Op op, const std::string& path, std::string_view what) {
  Rule rule;
  if (!Match(op, path, rule)) return {};
  CountFailure(op);
  return env::OsError(what, path, rule.err);
}

Result<std::unique_ptr<env::WritableFile>> FaultEnv::NewWritableFile(const std::string& path, env::WriteMode mode) {
  // Open failures are counted under kOpenWrite, apart from later write failures, which count under
  // kWrite.
  if (Error err = Check(Op::kOpenWrite, path, "open")) return err;
  auto base = target_->NewWritableFile(path, mode);
  if (!base.ok()) return base.error();
  return std::unique_ptr<env::WritableFile>(new FaultWritableFile(*this, std::move(base.value()), path));
}

Result<std::unique_ptr<env::ReadableFile>> FaultEnv::NewReadableFile(const std::string& path) {
  if (Error err = Check(Op::kOpenRead, path, "open")) return err;
  auto base = target_->NewReadableFile(path);
  if (!base.ok()) return base.error();
  Rule rule;
  // A reader is wrapped only if a read rule exists when it is opened, so a rule added later leaves
  // already open readers alone; writers are always wrapped and see later rules.
  if (!Match(Op::kRead, path, rule)) return base;
  return std::unique_ptr<env::ReadableFile>(new FaultReadableFile(*this, std::move(base.value()), path));
}

Error FaultEnv::CreateDirs(const std::string& path) {
  if (Error err = Check(Op::kCreateDirs, path, "mkdir")) return err;
  return target_->CreateDirs(path);
}

Error FaultEnv::Rename(const std::string& from, const std::string& to) {
  // The rule is matched against the two paths joined by a space, so a pathPart naming either side
  // fails the rename.
  if (Error err = Check(Op::kRename, from + " " + to, "rename")) return err;
  return target_->Rename(from, to);
}

Error FaultEnv::RemoveFile(const std::string& path) {
  if (Error err = Check(Op::kRemove, path, "remove")) return err;
  return target_->RemoveFile(path);
}

Error FaultEnv::RemoveAll(const std::string& path) {
  // RemoveFile and RemoveAll share kRemove, so one rule fails both.
  if (Error err = Check(Op::kRemove, path, "remove")) return err;
  return target_->RemoveAll(path);
}

Result<env::FileInfo> FaultEnv::Stat(const std::string& path) {
  if (Error err = Check(Op::kStat, path, "lstat")) return err;
  return target_->Stat(path);
}

Result<std::vector<std::string>> FaultEnv::ListDir(const std::string& path) {
  if (Error err = Check(Op::kListDir, path, "open")) return err;
  return target_->ListDir(path);
}

Result<uint64_t> FaultEnv::FreeSpace(const std::string& path) {
  if (Error err = Check(Op::kFreeSpace, path, "statfs")) return err;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Any set value, 0 included, replaces the real free space; the -1 that ClearFaults puts back
    // means ask target_.
    if (freeSpace_ >= 0) return static_cast<uint64_t>(freeSpace_);
  }
  return target_->FreeSpace(path);
}

Result<int64_t> FaultEnv::DirSize(const std::string& path) {
  // DirSize is failed by kListDir rules, the same as ListDir.
  if (Error err = Check(Op::kListDir, path, "open")) return err;
  return target_->DirSize(path);
}

void FaultEnv::UseManualClock(Time start) {
  std::lock_guard<std::mutex> l(mu_);
  // From here on Now returns now_ and SleepFor waits on Advance instead of real time; nothing in
  // this class switches back.
  manual_ = true;
  now_ = start;
}

void FaultEnv::Advance(Duration d) {
  std::lock_guard<std::mutex> l(mu_);
  // Wakes blocked sleepers to compare now_ with their deadlines, and wakes AwaitSleepers callers.
  now_ = now_.Add(d);
  cv_.notify_all();
}

bool FaultEnv::AwaitSleepers(int n, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> l(mu_);
  // Returns false if fewer than n threads are blocked in SleepFor when limit passes.
  return cv_.wait_for(l, limit, [&] { return sleepers_ >= n; });
}

int FaultEnv::Sleepers() {
  std::lock_guard<std::mutex> l(mu_);
  return sleepers_;
}

std::vector<Duration> FaultEnv::Sleeps() {
  std::lock_guard<std::mutex> l(mu_);
  return sleeps_;
}

Time FaultEnv::Now() {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (manual_) return now_;
  }
  return target_->Now();
}

bool FaultEnv::SleepFor(Duration d, const CancelToken& stop) {
  std::unique_lock<std::mutex> l(mu_);
  // Every requested sleep is recorded, on either clock, for Sleeps to report.
  sleeps_.push_back(d);
  if (!manual_) {
    l.unlock();
    // The lock is released before delegating, so other calls are not held up for the length of a
    // real sleep.
    return target_->SleepFor(d, stop);
  }
  // The deadline is fixed on entry: a 5 s sleep started at T returns once Advance has brought now_
  // to T+5 s, in one step or several.
  const Time until = now_.Add(d);
  // sleepers_ counts threads blocked here; Sleepers and AwaitSleepers read it.
  ++sleepers_;
  cv_.notify_all();
  // A cancel is seen within a few milliseconds.
  while (now_ < until && !stop.Cancelled()) cv_.wait_for(l, std::chrono::milliseconds(5));
  --sleepers_;
  cv_.notify_all();
  // True only when cancelled; if the deadline is reached and the token is cancelled at the same
  // time, cancel still wins.
  return stop.Cancelled();
}

}  // namespace fenwary::testsupport
