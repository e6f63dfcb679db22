#include "common/logger/writers.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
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

BufferedWriter::BufferedWriter(std::shared_ptr<Writer> inner)
    : BufferedWriter(std::move(inner), Options{}) {}

BufferedWriter::BufferedWriter(std::shared_ptr<Writer> inner, Options options)
    : inner_(std::move(inner)), options_(options) {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    closed_ = true;  // no thread: every write goes straight through
  }
}

BufferedWriter::~BufferedWriter() { (void)Close(); }

fenwary::Error BufferedWriter::Write(std::string_view bytes) {
  std::unique_lock<std::mutex> l(mu_);
  // A line longer than the whole buffer still goes in once the buffer is empty.
  progress_.wait(l, [&] {
    return closed_ || pending_.empty() || pending_.size() + bytes.size() <= options_.maxBuffered;
  });
  if (closed_) return inner_ ? inner_->Write(bytes) : fenwary::Error();
  const size_t before = pending_.size();
  pending_.append(bytes);
  accepted_ += bytes.size();
  if (phase_ == Phase::kIdle ||
      (phase_ == Phase::kLingering && before < options_.batch && pending_.size() >= options_.batch)) {
    wake_.notify_one();
  }
  return {};
}

fenwary::Error BufferedWriter::Flush() {
  {
    std::unique_lock<std::mutex> l(mu_);
    const uint64_t target = accepted_;
    ++flushers_;
    wake_.notify_one();
    progress_.wait(l, [&] { return closed_ || sent_ >= target; });
    --flushers_;
  }
  return inner_ ? inner_->Flush() : fenwary::Error();
}

fenwary::Error BufferedWriter::Close() {
  std::lock_guard<std::mutex> c(closeMu_);
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!thread_.joinable()) return {};
    stopping_ = true;
    wake_.notify_one();
  }
  thread_.join();
  return {};
}

void BufferedWriter::run() {
  std::string out;
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    phase_ = Phase::kIdle;
    wake_.wait(l, [&] { return stopping_ || !pending_.empty(); });
    if (pending_.empty()) break;  // stopping, and nothing left
    if (!stopping_ && flushers_ == 0 && pending_.size() < options_.batch) {
      // Let lines gather so that one send carries many of them.
      phase_ = Phase::kLingering;
      wake_.wait_for(l, options_.linger, [&] {
        return stopping_ || flushers_ > 0 || pending_.size() >= options_.batch;
      });
    }
    phase_ = Phase::kSending;
    out.swap(pending_);
    pending_.clear();
    const uint64_t upto = accepted_;
    progress_.notify_all();  // room for waiting writers
    l.unlock();
    if (inner_) (void)inner_->Write(out);
    // Keep one batch worth of capacity, not the high-water mark.
    if (out.capacity() > 2 * options_.batch) std::string().swap(out);
    out.clear();
    l.lock();
    sent_ = upto;
    progress_.notify_all();
  }
  closed_ = true;
  progress_.notify_all();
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
