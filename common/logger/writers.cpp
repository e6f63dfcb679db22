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
    fenwary::MutexLock l(writeMu_);
    return WriteAll(fd_, bytes);
  }
  // The process's own streams stay open.
  fenwary::Error Close() override { return {}; }

 private:
  const int fd_;
  fenwary::Mutex writeMu_;  // serialises writes so lines never interleave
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

struct BufferedWriter::Slot {
  fenwary::Mutex mu;
  std::string buf GUARDED_BY(mu);
  std::atomic<bool> closed{false};  // set under mu: writes pass straight through
};

namespace {

std::atomic<uint64_t> g_nextBufferedWriter{1};

// This thread's buffers, by writer.
struct ThreadSlots {
  std::vector<std::pair<uint64_t, std::shared_ptr<BufferedWriter::Slot>>> list;
};
thread_local ThreadSlots tlSlots;
// The writer whose sending thread this is: its own writes (an inner writer
// that logs) go straight through.
thread_local const BufferedWriter* tlSending = nullptr;

}  // namespace

BufferedWriter::BufferedWriter(std::shared_ptr<Writer> inner)
    : BufferedWriter(std::move(inner), Options{}) {}

BufferedWriter::BufferedWriter(std::shared_ptr<Writer> inner, Options options)
    : id_(g_nextBufferedWriter.fetch_add(1)), inner_(std::move(inner)), options_(options) {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    closed_ = true;  // no thread: every write goes straight through
  }
}

BufferedWriter::~BufferedWriter() { (void)Close(); }

BufferedWriter::Slot* BufferedWriter::slotOfThisThread() {
  auto& list = tlSlots.list;
  for (const auto& [id, slot] : list) {
    if (id == id_) return slot.get();
  }
  // Buffers of closed writers are let go before a new one is added.
  std::erase_if(list, [](const auto& e) { return e.second->closed.load(); });
  auto slot = std::make_shared<Slot>();
  {
    fenwary::MutexLock l(mu_);
    if (closed_ || stopping_) {
      slot->closed = true;
    } else {
      slots_.push_back(slot);
    }
  }
  list.emplace_back(id_, std::move(slot));
  return list.back().second.get();
}

void BufferedWriter::wake() {
  fenwary::MutexLock l(mu_);
  wakeCalls_ = true;
  wake_.notify_one();
}

fenwary::Error BufferedWriter::deliver(std::string_view bytes) {
  if (!inner_) return {};
  if (!innerFailed_.load()) {
    fenwary::Error err = inner_->Write(bytes);
    if (!err) return {};
    // A stream socket's write fails only once its peer is gone.
    innerFailed_.store(true);
    if (!options_.fallback) return err;
  }
  return options_.fallback ? options_.fallback->Write(bytes) : fenwary::Error();
}

fenwary::Error BufferedWriter::Write(std::string_view bytes) {
  if (tlSending == this) return deliver(bytes);
  Slot* const slot = slotOfThisThread();
  fenwary::MutexLock l(slot->mu);
  if (slot->closed.load()) {
    l.Unlock();
    return deliver(bytes);
  }
  const size_t held = buffered_.load();
  if (held != 0 && held + bytes.size() > options_.maxBuffered) {
    dropped_.fetch_add(1);
    return {};
  }
  const size_t before = slot->buf.size();
  slot->buf.append(bytes);
  buffered_.fetch_add(bytes.size());
  const bool batchFull = before < options_.batch && slot->buf.size() >= options_.batch;
  l.Unlock();
  // Only the first bytes after an idle spell, or a full batch, cost a wake.
  if ((before == 0 && sleeping_.load()) || batchFull) wake();
  return {};
}

fenwary::Error BufferedWriter::Flush() {
  {
    fenwary::MutexLock l(mu_);
    // A pass that starts from now on takes everything written before.
    const uint64_t target = passesStarted_ + 1;
    flushUpTo_ = std::max(flushUpTo_, target);
    wake_.notify_one();
    const auto until = std::chrono::steady_clock::now() + options_.flushWait;
    while (!closed_ && passesDone_ < target) {
      // The sink is known to take nothing: no wait.
      const bool stalled = dropped_.load() != 0 || (stuckPass_ != 0 && passesDone_ < stuckPass_);
      if (stalled || progress_.wait_until(l.Native(), until) == std::cv_status::timeout) {
        if (closed_ || passesDone_ >= target) break;
        stuckPass_ = passesStarted_;
        return fenwary::Error::New("log lines not sent: the sink takes no bytes");
      }
    }
  }
  return inner_ ? inner_->Flush() : fenwary::Error();
}

fenwary::Error BufferedWriter::Close() {
  fenwary::MutexLock c(closeMu_);
  {
    fenwary::MutexLock l(mu_);
    if (!thread_.joinable()) return {};
    stopping_ = true;
    wake_.notify_one();
  }
  thread_.join();
  return {};
}

bool BufferedWriter::anyBytesLocked() {
  for (const auto& slot : slots_) {
    fenwary::MutexLock sl(slot->mu);
    if (!slot->buf.empty()) return true;
  }
  return false;
}

void BufferedWriter::run() {
  tlSending = this;
  std::string out;
  std::vector<std::shared_ptr<Slot>> pass;
  fenwary::MutexLock l(mu_);
  for (;;) {
    // Writers wake the thread only while `sleeping_` is set: it is set
    // before the buffers are looked at, so bytes written meanwhile are
    // either seen here or followed by a wake.
    sleeping_.store(true);
    while (!stopping_ && !wakeCalls_ && passesStarted_ >= flushUpTo_ && !anyBytesLocked()) wake_.wait(l.Native());
    sleeping_.store(false);
    if (!stopping_ && passesStarted_ >= flushUpTo_) {
      // Let lines gather so that one send carries many of them.
      wakeCalls_ = false;
      const auto until = std::chrono::steady_clock::now() + options_.linger;
      while (!stopping_ && passesStarted_ >= flushUpTo_ && !wakeCalls_)
        if (wake_.wait_until(l.Native(), until) == std::cv_status::timeout) break;
    }
    wakeCalls_ = false;
    const bool last = stopping_;
    const uint64_t number = ++passesStarted_;
    if (last) closed_ = true;  // buffers made from now on pass straight through
    pass = slots_;
    l.Unlock();

    for (const auto& slot : pass) {
      fenwary::MutexLock sl(slot->mu);
      if (last) {
        // Sent before the slot lets its thread write straight through, so
        // that thread's bytes stay in order.
        if (!slot->buf.empty()) (void)deliver(slot->buf);
        buffered_.fetch_sub(slot->buf.size());
        slot->buf.clear();
        slot->closed = true;
        continue;
      }
      if (slot->buf.empty()) continue;
      buffered_.fetch_sub(slot->buf.size());
      if (out.empty()) {
        out.swap(slot->buf);
      } else {
        out.append(slot->buf);
        slot->buf.clear();
      }
      // Keep one batch worth of capacity, not the high-water mark.
      if (slot->buf.capacity() > 2 * options_.batch) std::string().swap(slot->buf);
    }
    pass.clear();
    if (!out.empty()) (void)deliver(out);
    if (out.capacity() > 2 * options_.batch) std::string().swap(out);
    out.clear();
    // The sink took a pass again: say what it missed (the notice, written
    // from this thread, goes straight to the sink).
    if (dropped_.load() != 0) {
      const uint64_t missed = dropped_.exchange(0);
      if (options_.onDropped) options_.onDropped(missed);
    }

    l.Lock();
    passesDone_ = number;
    progress_.notify_all();
    if (last) break;
    // Buffers of threads that have ended go once they are empty.
    std::erase_if(slots_, [](const std::shared_ptr<Slot>& slot) {
      if (slot.use_count() != 1) return false;
      fenwary::MutexLock sl(slot->mu);
      return slot->buf.empty();
    });
  }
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
