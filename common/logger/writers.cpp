#include "common/logger/writers.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "common/runtime/timeutil.h"

namespace fenwary::logger {
namespace {

fenwary::Error WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fenwary::Error::New(std::string("write: ") + std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

class fdWriter final : public Writer {
 public:
  explicit fdWriter(int fd) : fd_(fd) {}
  fenwary::Error Write(std::string_view bytes) override {
    std::lock_guard<std::mutex> l(writeMu_);
    return WriteAll(fd_, bytes);
  }
  // The process's own streams stay open.
  fenwary::Error Close() override { return {}; }

 private:
  const int fd_;
  std::mutex writeMu_;  // serialises writes so lines never interleave
};

class discardWriter final : public Writer {
 public:
  fenwary::Error Write(std::string_view) override { return {}; }
  fenwary::Error Close() override { return {}; }
};

}  // namespace

std::shared_ptr<Writer> StdoutWriter() {
  static const auto w = std::make_shared<fdWriter>(STDOUT_FILENO);
  return w;
}

std::shared_ptr<Writer> StderrWriter() {
  static const auto w = std::make_shared<fdWriter>(STDERR_FILENO);
  return w;
}

std::shared_ptr<Writer> DiscardWriter() {
  static const auto w = std::make_shared<discardWriter>();
  return w;
}

void ReportInternalError(std::string_view what, const fenwary::Error& err) {
  std::string line = Time::Now().RFC3339Nano();
  line += ' ';
  line.append(what);
  line += ": ";
  line += err.Text();
  line += '\n';
  (void)StderrWriter()->Write(line);
}

}  // namespace fenwary::logger
