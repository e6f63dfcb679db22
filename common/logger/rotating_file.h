// A log file that rotates by size.
//
// The file is opened on the first write: an existing file is appended to
// when the write still fits under the size limit and rotated first
// otherwise; a missing file is created (0600) together with its missing
// folders (0755). When a write would take the file past the limit, the file
// is renamed to `<stem>-<YYYY-MM-DDTHH-MM-SS.mmm><ext>` (UTC) and a new file
// with the old one's mode takes its place. A write larger than the limit on
// its own goes whole into a fresh file, so nothing is ever dropped.
//
// After each rotation a background worker, owned by the writer, compresses
// rotated files with gzip ("<name>.gz") and removes those beyond
// `MaxBackups` or older than `MaxAgeDays`; the logging thread never waits for
// it. The destructor stops and joins the worker after its current pass.
//
// Writes, Close and Sync are serialised by one lock and are safe from any
// thread. Close keeps the writer usable: a later write reopens the file.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/logger/log.h"
#include "common/runtime/sync.h"
#include "common/runtime/timeutil.h"
#include "common/runtime/units.h"

namespace fenwary::logger {

struct RotatingFileOptions {
  std::string Filename;
  int64_t MaxBytes = 20 * kMiB;  // > 0
  int MaxBackups = 0;               // rotated files kept; 0 keeps all
  int MaxAgeDays = 0;               // days a rotated file is kept; 0 keeps all
  bool Compress = true;
  // Time source for rotation names and the age limit; Time::Now when empty.
  std::function<Time()> Now;
};

class RotatingFile final : public Writer {
 public:
  explicit RotatingFile(RotatingFileOptions options);
  ~RotatingFile() override;
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  fenwary::Error Write(std::string_view bytes) override;
  // Closes the file; the next write opens it again.
  fenwary::Error Close() override;
  // Flushes the open file to disk.
  fenwary::Error Sync();
  // Rotates now, whatever the size.
  fenwary::Error Rotate();

  const RotatingFileOptions& options() const { return opts_; }
  // Rotated name for a rotation at `t`.
  std::string BackupName(const Time& t) const;

 private:
  Time now() const;
  fenwary::Error openExistingOrNewLocked(size_t writeLen) REQUIRES(mu_);
  fenwary::Error openNewLocked() REQUIRES(mu_);
  fenwary::Error rotateLocked() REQUIRES(mu_);
  void closeLocked() REQUIRES(mu_);
  void signalMillLocked() REQUIRES(mu_);
  void millLoop();
  void millOnce();

  const RotatingFileOptions opts_;

  fenwary::Mutex mu_;
  int fd_ GUARDED_BY(mu_) = -1;
  int64_t size_ GUARDED_BY(mu_) = 0;
  std::thread millThread_ GUARDED_BY(mu_);  // started at the first rotation
  Channel<bool> millCh_{1};
};

}  // namespace fenwary::logger
