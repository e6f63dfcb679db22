// The file system and the clock, behind one interface so that tests can
// make them fail or move.
//
// Modules that write, rename, remove or measure files, or that wait and
// read the time, take an EnvPtr through their constructor; production
// passes Env::Default(). A test wraps it (tests/support/fault_env.h) to fail
// chosen calls with ENOSPC, EIO or EACCES and to move time without sleeping.
//
// Failures of the system calls come back as errors that keep their errno
// (ErrnoOf), with the text "<op> <path>: <reason>". Every operation is safe
// from any thread; files are used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/runtime/error.h"
#include "common/runtime/sync.h"
#include "common/runtime/timeutil.h"

namespace fenwary::env {

// An error from a system call: "<op> <path>: <strerror, lower case>".
Error OsError(std::string_view op, std::string_view path, int err);
// The errno an error was made with (0 for any other error).
int ErrnoOf(const Error& err);

struct FileInfo {
  enum class Kind { kRegular, kDirectory, kSymlink, kOther };
  Kind kind = Kind::kOther;
  int64_t size = 0;
  Time modified;
  // Which file this is, whatever its name: a file renamed over it has others.
  uint64_t device = 0;
  uint64_t inode = 0;
  bool IsRegular() const { return kind == Kind::kRegular; }
  bool IsDirectory() const { return kind == Kind::kDirectory; }
};

// A file being written. Appends go to the file as they are given.
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  virtual Error Append(std::string_view data) = 0;
  virtual Error Sync() = 0;
  // Closes the file; a second call does nothing. The destructor closes too,
  // without a report.
  virtual Error Close() = 0;
};

// A file open for reading at any offset.
class ReadableFile {
 public:
  virtual ~ReadableFile() = default;
  // Up to `n` bytes from `offset`; 0 at the end of the file.
  virtual Result<size_t> Read(int64_t offset, char* buf, size_t n) = 0;
  // The open file's own status (the file as opened, not the path now).
  virtual Result<FileInfo> Stat() = 0;
  // The descriptor for zero-copy sending, given up by the object (closed by
  // the caller); -1 when every byte must go through Read.
  virtual int ReleaseDescriptor() = 0;
};

enum class WriteMode {
  kTruncate,   // create or empty
  kExclusive,  // create; fails with EEXIST when the path exists
  kAppend,     // create or continue at the end
};

class Env;
using EnvPtr = std::shared_ptr<Env>;

class Env {
 public:
  virtual ~Env() = default;

  // The real file system and clock, shared by the whole process.
  static EnvPtr Default();

  // Symbolic links are never followed at the last path element.
  virtual Result<std::unique_ptr<WritableFile>> NewWritableFile(const std::string& path, WriteMode mode) = 0;
  virtual Result<std::unique_ptr<ReadableFile>> NewReadableFile(const std::string& path) = 0;
  // Creates the folder and its missing parents.
  virtual Error CreateDirs(const std::string& path) = 0;
  virtual Error Rename(const std::string& from, const std::string& to) = 0;
  // Removes one file (or empty folder); a missing path is no error.
  virtual Error RemoveFile(const std::string& path) = 0;
  // Removes the path and everything below it; a missing path is no error.
  virtual Error RemoveAll(const std::string& path) = 0;
  // The path's own status (a symbolic link is not followed); ENOENT when
  // nothing is there.
  virtual Result<FileInfo> Stat(const std::string& path) = 0;
  // The names in a folder, sorted, without "." and "..".
  virtual Result<std::vector<std::string>> ListDir(const std::string& path) = 0;
  // Bytes available to the process on the volume that holds `path`.
  virtual Result<uint64_t> FreeSpace(const std::string& path) = 0;
  // Sum of the sizes of everything below `path` that is not a folder,
  // links not followed; the first error ends the walk. An entry that
  // vanishes while the walk runs is skipped; a missing `path` fails.
  virtual Result<int64_t> DirSize(const std::string& path) = 0;

  // Wall-clock time, UTC.
  virtual Time Now() = 0;
  // Waits `d` or until `stop` is cancelled; true when cancelled.
  virtual bool SleepFor(Duration d, const CancelToken& stop) = 0;
};

}  // namespace fenwary::env
