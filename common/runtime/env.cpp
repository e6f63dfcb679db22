/*
 * Implements the Env interface on POSIX calls: files opened by descriptor, directories, free
 * space, recursive sizes, the clock and cancellable sleeps. Each failure is built by OsError,
 * which keeps the errno next to the message text so that ErrnoOf can recover it; walk uses this to
 * skip entries that vanished with ENOENT. Default hands out one PosixEnv shared by all callers.
 * The file objects own their descriptors and close them on destruction, unless the descriptor was
 * closed or released earlier.
 */
#include "common/runtime/env.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

namespace fenwary::env {
namespace {

// This error detail keeps the errno number next to the message, so callers can branch on the cause
// without parsing text.
class OsErrorDetail final : public ErrorDetail {
 public:
  OsErrorDetail(std::string text, int err) : text_(std::move(text)), err_(err) {}
  std::string Text() const override { return text_; }
  int err() const { return err_; }

 private:
  const std::string text_;
  const int err_;
};

std::string Reason(int err) {
  std::string s = std::strerror(err);
  // Only the first letter of the system message is lowered, so a message starting "No such"
  // becomes "no such".
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

FileInfo InfoOf(const struct stat& st) {
  FileInfo fi;
  // Other file types, such as pipes, sockets and devices, leave kind unset here.
  if (S_ISREG(st.st_mode)) {
    fi.kind = FileInfo::Kind::kRegular;
  } else if (S_ISDIR(st.st_mode)) {
    fi.kind = FileInfo::Kind::kDirectory;
  } else if (S_ISLNK(st.st_mode)) {
    fi.kind = FileInfo::Kind::kSymlink;
  }
  fi.size = static_cast<int64_t>(st.st_size);
  fi.modified = Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  fi.device = static_cast<uint64_t>(st.st_dev);
  fi.inode = static_cast<uint64_t>(st.st_ino);
  return fi;
}

class PosixWritableFile final : public WritableFile {
 public:
  PosixWritableFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixWritableFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  Error Append(std::string_view data) override {
    while (!data.empty()) {
      // write may take only part of the data; the loop continues from where it stopped, and a
      // write interrupted by a signal before it wrote anything is retried.
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return OsError("write", path_, errno);
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }
  Error Sync() override {
    // fdatasync flushes the data and only the metadata needed to read it back, so for example the
    // modification time may not be flushed.
    if (::fdatasync(fd_) != 0) return OsError("sync", path_, errno);
    return {};
  }
  Error Close() override {
    if (fd_ < 0) return {};
    // The descriptor is cleared before close, so neither a second Close nor the destructor closes
    // it again.
    const int rc = ::close(std::exchange(fd_, -1));
    // EINTR from close is taken as success rather than retried.
    if (rc != 0 && errno != EINTR) return OsError("close", path_, errno);
    return {};
  }

 private:
  int fd_;
  const std::string path_;
};

class PosixReadableFile final : public ReadableFile {
 public:
  PosixReadableFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixReadableFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  Result<size_t> Read(int64_t offset, char* buf, size_t n) override {
    for (;;) {
      // pread reads at an absolute offset and does not move a file position, so reads at different
      // offsets do not depend on the order of the calls. A short count is returned as it is, and 0
      // means the offset is at or past the end.
      const ssize_t got = ::pread(fd_, buf, n, static_cast<off_t>(offset));
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return OsError("read", path_, errno);
    }
  }
  Result<FileInfo> Stat() override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return OsError("fstat", path_, errno);
    return InfoOf(st);
  }
  // After release the caller owns the descriptor, and this object will no longer close it. Read
  // and Stat then run on -1 and fail with EBADF.
  int ReleaseDescriptor() override { return std::exchange(fd_, -1); }

 private:
  int fd_;
  const std::string path_;
};

class PosixEnv final : public Env {
 public:
  Result<std::unique_ptr<WritableFile>> NewWritableFile(const std::string& path, WriteMode mode) override {
    // O_NOFOLLOW makes the open fail when the last path component is a symlink, and O_CLOEXEC
    // keeps the descriptor out of child processes.
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
    if (mode == WriteMode::kTruncate) flags |= O_TRUNC;
    // kExclusive fails with EEXIST when the file already exists, and kAppend places every write at
    // the current end of the file.
    if (mode == WriteMode::kExclusive) flags |= O_EXCL;
    if (mode == WriteMode::kAppend) flags |= O_APPEND;
    // The permission bits 0666 are further reduced by the process umask.
    const int fd = ::open(path.c_str(), flags, 0666);
    if (fd < 0) return OsError("open", path, errno);
    return std::unique_ptr<WritableFile>(new PosixWritableFile(fd, path));
  }

  Result<std::unique_ptr<ReadableFile>> NewReadableFile(const std::string& path) override {
    // O_NONBLOCK: a special file must not hold the caller in open(2).
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return OsError("open", path, errno);
    return std::unique_ptr<ReadableFile>(new PosixReadableFile(fd, path));
  }

  Error CreateDirs(const std::string& path) override {
    std::error_code ec;
    // Missing parent folders are created too, and a folder that already exists is not an error.
    std::filesystem::create_directories(path, ec);
    if (ec) return OsError("mkdir", path, ec.value());
    return {};
  }

  Error Rename(const std::string& from, const std::string& to) override {
    // The error names both paths, separated by a blank.
    if (::rename(from.c_str(), to.c_str()) != 0) return OsError("rename", from + " " + to, errno);
    return {};
  }

  Error RemoveFile(const std::string& path) override {
    // remove also deletes an empty directory, and a path that is already gone counts as success.
    if (::remove(path.c_str()) != 0 && errno != ENOENT) return OsError("remove", path, errno);
    return {};
  }

  Error RemoveAll(const std::string& path) override {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    // ENOENT is ignored, so removing a tree that does not exist succeeds.
    if (ec && ec.value() != ENOENT) return OsError("remove", path, ec.value());
    return {};
  }

  Result<FileInfo> Stat(const std::string& path) override {
    struct stat st {};
    // lstat reports a symlink itself, with its own size and kind rather than those of the file it
    // leads to.
    if (::lstat(path.c_str(), &st) != 0) return OsError("lstat", path, errno);
    return InfoOf(st);
  }

  Result<std::vector<std::string>> ListDir(const std::string& path) override {
    DIR* d = ::opendir(path.c_str());
    if (d == nullptr) return OsError("open", path, errno);
    std::vector<std::string> names;
    // readdir returns null both at the end of the directory and on failure; errno, cleared first,
    // tells the two cases apart.
    errno = 0;
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    // errno is saved before closedir, which may overwrite it.
    const int readErr = errno;
    ::closedir(d);
    if (readErr != 0) return OsError("readdirent", path, readErr);
    // readdir returns names in an unspecified order, so they are sorted to give a stable result.
    std::sort(names.begin(), names.end());
    return names;
  }

  Result<uint64_t> FreeSpace(const std::string& path) override {
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0) return OsError("statfs", path, errno);
    // f_bavail counts the blocks free to unprivileged users, in units of f_frsize; for example,
    // 1000 blocks of 4096 bytes give 4096000.
    return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
  }

  Result<int64_t> DirSize(const std::string& path) override {
    int64_t sum = 0;
    // The sum gathered before a failure is returned together with the error.
    Error err = walk(path, sum, true);
    return Result<int64_t>(sum, err);
  }

  Time Now() override { return Time::Now(); }

  bool SleepFor(Duration d, const CancelToken& stop) override { return stop.WaitFor(d); }

 private:
  // An entry below the root that is gone by the time it is looked at (a
  // download's attempt folder removed meanwhile) is skipped.
  Error walk(const std::string& path, int64_t& sum, bool root) {
    // Only entries below the root may vanish without an error; a missing root is an error.
    auto vanished = [root](const Error& err) { return !root && ErrnoOf(err) == ENOENT; };
    auto info = Stat(path);
    if (!info.ok()) return vanished(info.error()) ? Error() : info.error();
    if (!info->IsDirectory()) {
      // Sizes come from lstat, so a symlink adds its own size and is not followed.
      sum += info->size;
      return {};
    }
    auto names = ListDir(path);
    if (!names.ok()) return vanished(names.error()) ? Error() : names.error();
    for (const auto& n : names.value()) {
      // Paths are joined with a single slash: the root "/" and entry "etc" give "/etc", and
      // "/data" with "x" gives "/data/x". The recursion stops at the first failure and leaves the
      // sum gathered so far.
      if (Error err = walk(path == "/" ? "/" + n : path + "/" + n, sum, false)) return err;
    }
    return {};
  }
};

}  // namespace

// The text is the operation, a blank, the path, ": " and the lowered system message.
Error OsError(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += Reason(err);
  return Error(std::make_shared<OsErrorDetail>(std::move(text), err));
}

int ErrnoOf(const Error& err) {
  // Errors not built by OsError, including an empty error, give 0.
  const auto* d = dynamic_cast<const OsErrorDetail*>(err.detail());
  return d != nullptr ? d->err() : 0;
}

EnvPtr Env::Default() {
  // This function-local static creates the single PosixEnv on the first call and shares it with
  // every later caller.
  static const EnvPtr env = std::make_shared<PosixEnv>();
  return env;
}

}  // namespace fenwary::env
