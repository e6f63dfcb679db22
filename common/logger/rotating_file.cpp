/*
 * Implements the size-rotating log file and its background housekeeping. Write opens the file
 * lazily through openExistingOrNewLocked. When the next write would pass MaxBytes, rotateLocked
 * closes the descriptor, openNewLocked renames the file to a time-stamped backup name and creates
 * a fresh one, and signalMillLocked wakes a worker thread. That worker runs millOnce once per
 * signal: it lists backups whose names match BackupName's pattern, deletes those beyond MaxBackups
 * or MaxAgeDays, and gzips the rest. fd_, size_ and millThread_ are shared under mu_, while
 * millOnce uses only opts_ and the file system.
 */
#include "common/logger/rotating_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <set>
#include <vector>

#include "common/logger/writers.h"
#include "common/runtime/paths.h"

namespace fenwary::logger {
namespace {

// Suffix of compressed backups, checked both when a backup name is chosen and when backups are
// counted.
constexpr std::string_view kGz = ".gz";

// Reads errno at call time, so it must run before any other call that may change errno;
// CompressFile builds its error before closing for this reason.
fenwary::Error Errno(std::string_view what, const std::string& path) {
  return fenwary::Error::New(std::string(what) + " " + path + ": " + std::strerror(errno));
}

// Uses lstat, so a dangling symlink still counts as a taken name.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Creates `dir` and its missing parents with mode 0755.
fenwary::Error MkdirAll(const std::string& dir) {
  struct stat st;
  // Recursion stops at an existing directory or where paths::Dir returns its input; an existing
  // non-directory fails with ENOTDIR.
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    errno = ENOTDIR;
    return Errno("can't make directories for new logfile", dir);
  }
  const std::string parent = paths::Dir(dir);
  if (parent != dir) {
    if (auto err = MkdirAll(parent)) return err;
  }
  // EEXIST is accepted because the directory may appear between the stat and the mkdir.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return Errno("can't make directories for new logfile", dir);
  }
  return {};
}

// "<stem>", "<ext>" of a file name: the extension runs from the last dot.
std::pair<std::string, std::string> SplitExt(const std::string& base) {
  // Example: "app.log" gives ("app", ".log"), "a.b.log" gives ("a.b", ".log"), "app" gives ("app",
  // "").
  const size_t dot = base.rfind('.');
  if (dot == std::string::npos) return {base, ""};
  return {base.substr(0, dot), base.substr(dot)};
}

// Appends v in decimal, zero-padded to at least width digits; digits are gathered in reverse, then
// copied back. Example: v 7, width 3 appends "007"; v 12345, width 2 appends all five digits.
// Expects v >= 0.
void Put(std::string& out, int v, int width) {
  char buf[16];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  for (int i = n; i < width; ++i) out += '0';
  while (n > 0) out += buf[--n];
}

// Parses exactly n digits starting at pos, failing on any non-digit; the caller guarantees pos + n
// is within s.
bool Digits(std::string_view s, size_t pos, size_t n, int& v) {
  v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  return true;
}

// Reads "YYYY-MM-DDTHH-MM-SS.mmm".
bool ParseStamp(std::string_view s, Time& t) {
  // 23 characters: date dashes at 4 and 7, 'T' at 10, time dashes at 13 and 16, and the dot before
  // milliseconds at 19.
  if (s.size() != 23 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != '-' ||
      s[16] != '-' || s[19] != '.') {
    return false;
  }
  int y, mo, d, h, mi, se, ms;
  if (!Digits(s, 0, 4, y) || !Digits(s, 5, 2, mo) || !Digits(s, 8, 2, d) || !Digits(s, 11, 2, h) ||
      !Digits(s, 14, 2, mi) || !Digits(s, 17, 2, se) || !Digits(s, 20, 3, ms)) {
    return false;
  }
  // Milliseconds become nanoseconds: 123 gives 123000000.
  t = Time::FromCivil(y, mo, d, h, mi, se, int64_t{ms} * 1000000);
  return true;
}

// Compresses `src` into `src.gz` (through a temporary name, so a half-written
// archive never looks finished) and removes `src`.
fenwary::Error CompressFile(const std::string& src) {
  const std::string dst = src + std::string(kGz);
  // The archive is written as "<src>.gz.tmp" and renamed to "<src>.gz" only after gzclose
  // succeeds.
  const std::string tmp = dst + ".tmp";
  const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Errno("failed to open log file", src);
  struct stat st;
  mode_t mode = 0600;
  // The archive keeps the source's permission bits, or 0600 if fstat fails.
  if (::fstat(in, &st) == 0) mode = st.st_mode & 0777;
  const int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (out < 0) {
    auto err = Errno("failed to open compressed log file", tmp);
    ::close(in);
    return err;
  }
  // After a successful gzdopen, gzclose closes out; on failure out is still open, so it is closed
  // here.
  gzFile gz = gzdopen(out, "wb");
  if (gz == nullptr) {
    ::close(out);
    ::close(in);
    ::unlink(tmp.c_str());
    return fenwary::Error::New("failed to start compression of " + src);
  }
  fenwary::Error err;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      // EINTR retries the read; any other error stops the loop, but the archive is still closed
      // below.
      if (errno == EINTR) continue;
      err = Errno("failed to read log file", src);
      break;
    }
    if (n == 0) break;
    if (gzwrite(gz, buf.data(), static_cast<unsigned>(n)) != static_cast<int>(n)) {
      err = fenwary::Error::New("failed to compress log file " + src);
      break;
    }
  }
  ::close(in);
  // gzclose always runs to release out; its failure counts only when no earlier error was
  // recorded.
  if (gzclose(gz) != Z_OK && !err) err = fenwary::Error::New("failed to finish compressed log file " + dst);
  if (!err && ::rename(tmp.c_str(), dst.c_str()) != 0) err = Errno("failed to rename", tmp);
  // On failure the temporary file goes and src stays, so the next housekeeping pass tries again.
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  // The source is removed only once the archive exists under its final name.
  if (::unlink(src.c_str()) != 0) return Errno("failed to delete old log file", src);
  return {};
}

}  // namespace

RotatingFile::RotatingFile(RotatingFileOptions options) : opts_(std::move(options)) {}

RotatingFile::~RotatingFile() {
  // The worker is moved out under the lock and joined after the lock is released; closing millCh_
  // ends millLoop's receive loop after the current pass.
  std::thread worker;
  {
    fenwary::MutexLock l(mu_);
    closeLocked();
    worker = std::move(millThread_);
  }
  millCh_.Close();
  if (worker.joinable()) worker.join();
}

// Rotation names and the age cutoff both read time here, so RotatingFileOptions::Now governs both.
Time RotatingFile::now() const { return opts_.Now ? opts_.Now() : Time::Now(); }

// Builds <dir>/<stem>-YYYY-MM-DDTHH-MM-SS.mmm<ext> in UTC, the exact form ParseStamp reads back.
// Milliseconds are truncated, so two times within one millisecond give the same name.
std::string RotatingFile::BackupName(const Time& t) const {
  const auto [stem, ext] = SplitExt(paths::Base(opts_.Filename));
  const Time::Civil c = t.UTC();
  std::string name = stem;
  name += '-';
  Put(name, c.year, 4);
  name += '-';
  Put(name, c.month, 2);
  name += '-';
  Put(name, c.day, 2);
  name += 'T';
  Put(name, c.hour, 2);
  name += '-';
  Put(name, c.minute, 2);
  name += '-';
  Put(name, c.second, 2);
  name += '.';
  Put(name, c.nsec / 1000000, 3);
  name += ext;
  return paths::Join(paths::Dir(opts_.Filename), name);
}

fenwary::Error RotatingFile::Write(std::string_view bytes) {
  fenwary::MutexLock l(mu_);
  if (fd_ < 0) {
    // Opening may itself rotate when the existing file cannot take this write.
    if (auto err = openExistingOrNewLocked(bytes.size())) return err;
  }
  // size_ > 0 lets an oversized write go into an empty file: with MaxBytes 10, a 25-byte write to
  // a fresh file does not rotate, and the file holds 25 bytes.
  if (size_ > 0 && size_ + static_cast<int64_t>(bytes.size()) > opts_.MaxBytes) {
    if (auto err = rotateLocked()) return err;
  }
  while (!bytes.empty()) {
    // Partial writes loop; size_ grows only by bytes actually written, so it still matches the
    // file if a write fails midway.
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errno("failed to write", opts_.Filename);
    }
    size_ += n;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

fenwary::Error RotatingFile::Close() {
  fenwary::MutexLock l(mu_);
  // fd_ is cleared before close, so even a failing close leaves the writer closed; the next Write
  // reopens the file.
  if (fd_ < 0) return {};
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return Errno("failed to close", opts_.Filename);
  return {};
}

fenwary::Error RotatingFile::Sync() {
  fenwary::MutexLock l(mu_);
  // With no open file there is nothing to flush, and Sync succeeds.
  if (fd_ >= 0 && ::fsync(fd_) != 0) return Errno("failed to sync", opts_.Filename);
  return {};
}

// Works even before the first write: openNewLocked moves any existing file aside.
fenwary::Error RotatingFile::Rotate() {
  fenwary::MutexLock l(mu_);
  return rotateLocked();
}

void RotatingFile::closeLocked() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

fenwary::Error RotatingFile::openExistingOrNewLocked(size_t writeLen) {
  struct stat st;
  // A missing file is created; any other stat error makes Write fail.
  if (::stat(opts_.Filename.c_str(), &st) != 0) {
    if (errno == ENOENT) return openNewLocked();
    return Errno("error getting log file info", opts_.Filename);
  }
  // Same rule as Write: a non-empty file that this write would push past MaxBytes is rotated
  // before it is opened.
  if (st.st_size > 0 && st.st_size + static_cast<int64_t>(writeLen) > opts_.MaxBytes) {
    return rotateLocked();
  }
  const int fd = ::open(opts_.Filename.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return openNewLocked();  // unusable as it is: move it aside
  fd_ = fd;
  // size_ starts from the existing size, so the limit counts bytes already in the file.
  size_ = st.st_size;
  return {};
}

fenwary::Error RotatingFile::openNewLocked() {
  // Missing parent directories are created first.
  if (auto err = MkdirAll(paths::Dir(opts_.Filename))) return err;
  mode_t mode = 0600;
  struct stat st;
  const bool moved = ::stat(opts_.Filename.c_str(), &st) == 0;
  if (moved) {
    mode = st.st_mode & 0777;
    // Two rotations within one millisecond must not overwrite a backup.
    Time t = now();
    std::string backup = BackupName(t);
    // Tries up to 1000 later milliseconds; a name is taken if either the plain backup or its .gz
    // exists.
    for (int i = 0; i < 1000 && (Exists(backup) || Exists(backup + std::string(kGz))); ++i) {
      t = t.Add(std::chrono::milliseconds(1));
      backup = BackupName(t);
    }
    if (::rename(opts_.Filename.c_str(), backup.c_str()) != 0) {
      return Errno("can't rename log file", opts_.Filename);
    }
  }
  // A new file gets 0600, subject to umask, unless it replaces a moved file.
  const int fd = ::open(opts_.Filename.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Errno("can't open new logfile", opts_.Filename);
  if (moved) (void)::fchmod(fd, mode);  // the moved file's mode, whatever the umask
  fd_ = fd;
  size_ = 0;
  return {};
}

fenwary::Error RotatingFile::rotateLocked() {
  // The old descriptor is closed first; if the new open fails, fd_ stays -1 and the next Write
  // tries again.
  closeLocked();
  if (auto err = openNewLocked()) return err;
  // Housekeeping is signalled only after a successful rotation.
  signalMillLocked();
  return {};
}

void RotatingFile::signalMillLocked() {
  // With no compression and no count or age limit, there is nothing to do and no thread is
  // started.
  if (!opts_.Compress && opts_.MaxBackups <= 0 && opts_.MaxAgeDays <= 0) return;
  if (!millThread_.joinable()) {
    // A thread-start failure is reported, not returned, because the rotation has already
    // succeeded; a later rotation tries to start the thread again.
    try {
      millThread_ = std::thread([this] { millLoop(); });
    } catch (const std::exception& e) {
      ReportInternalError("log file housekeeping not started", fenwary::Error::New(e.what()));
      return;
    }
  }
  millCh_.TrySend(true);  // a pass already queued covers this rotation too
}

void RotatingFile::millLoop() {
  // An exception in one pass is reported, and the loop waits for the next signal.
  while (millCh_.Receive()) {
    try {
      millOnce();
    } catch (const std::exception& e) {
      ReportInternalError("log file housekeeping failed", fenwary::Error::New(e.what()));
    }
  }
}

void RotatingFile::millOnce() {
  struct Backup {
    std::string name;
    Time t;
    bool gz;
  };
  const std::string dir = paths::Dir(opts_.Filename);
  const std::string base = paths::Base(opts_.Filename);
  const auto [stem, ext] = SplitExt(base);
  // For "app.log": prefix "app-", ext ".log", gzExt ".log.gz"; the text between prefix and suffix
  // must be a stamp.
  const std::string prefix = stem + "-";
  const std::string gzExt = ext + std::string(kGz);

  std::vector<Backup> files;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    ReportInternalError("log file housekeeping", Errno("can't read log file directory", dir));
    return;
  }
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    // Skips the live file and any name no longer than the prefix.
    if (name == base || name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) {
      continue;
    }
    std::string_view rest(name);
    rest.remove_prefix(prefix.size());
    bool gz = false;
    if (rest.size() >= gzExt.size() && rest.substr(rest.size() - gzExt.size()) == gzExt) {
      rest.remove_suffix(gzExt.size());
      gz = true;
    } else if (rest.size() >= ext.size() && rest.substr(rest.size() - ext.size()) == ext) {
      rest.remove_suffix(ext.size());
    } else {
      continue;
    }
    Time t;
    if (!ParseStamp(rest, t)) continue;
    struct stat st;
    const std::string full = paths::Join(dir, name);
    // Only regular files count; lstat keeps symlinks and directories out.
    if (::lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    files.push_back({full, t, gz});
  }
  ::closedir(d);
  // Newest first, by the stamp in the name.
  std::sort(files.begin(), files.end(), [](const Backup& a, const Backup& b) { return a.t > b.t; });

  std::vector<Backup> remove, keep;
  // A backup and its .gz share one plain name and count once. With MaxBackups 2 and c, b.gz, b, a
  // (newest first), preserved reaches 3 only at a, so only a is removed.
  if (opts_.MaxBackups > 0) {
    std::set<std::string> preserved;
    for (auto& f : files) {
      std::string plain = f.gz ? f.name.substr(0, f.name.size() - kGz.size()) : f.name;
      preserved.insert(plain);
      (static_cast<int>(preserved.size()) > opts_.MaxBackups ? remove : keep).push_back(f);
    }
    files.swap(keep);
    keep.clear();
  }
  if (opts_.MaxAgeDays > 0) {
    // With 7 days, a backup stamped more than 168 hours before now is removed; only survivors of
    // the count limit are checked.
    const Time cutoff = now().Add(-std::chrono::hours(24) * opts_.MaxAgeDays);
    for (auto& f : files) (f.t < cutoff ? remove : keep).push_back(f);
    files.swap(keep);
  }
  for (const auto& f : remove) {
    // A file that is already gone is not an error.
    if (::unlink(f.name.c_str()) != 0 && errno != ENOENT) {
      ReportInternalError("log file housekeeping", Errno("failed to delete old log file", f.name));
    }
  }
  if (!opts_.Compress) return;
  // Only surviving, uncompressed backups are gzipped; each failure is reported and the rest
  // continue.
  for (const auto& f : files) {
    if (f.gz) continue;
    if (auto err = CompressFile(f.name)) ReportInternalError("log file housekeeping", err);
  }
}

}  // namespace fenwary::logger
