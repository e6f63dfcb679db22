// The small writers the logger is built from: `nopCloser`, the standard
// streams and the discarding sink.
//
// All of them are safe from any thread; the stream writers serialise their
// writes so that a line is never interleaved with another.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/logger/log.h"
#include "common/runtime/thread_annotations.h"

namespace fenwary::logger {

// Passes writes through; Close does nothing and succeeds, so the logger
// never closes a writer it does not own. A null inner writer drops writes.
class nopCloser final : public Writer {
 public:
  explicit nopCloser(std::shared_ptr<Writer> w) : w_(std::move(w)) {}
  fenwary::Error Write(std::string_view bytes) override {
    return w_ ? w_->Write(bytes) : fenwary::Error();
  }
  fenwary::Error Close() override { return {}; }
  fenwary::Error Flush() override { return w_ ? w_->Flush() : fenwary::Error(); }
  const std::shared_ptr<Writer>& inner() const { return w_; }

 private:
  const std::shared_ptr<Writer> w_;
};

// Takes writes into memory and hands them to `inner` from one thread of its
// own, each write whole: log calls never wait for a slow sink (the agent
// core's logger socket), and concurrent writers never interleave inside a
// line.
//
// Each writing thread appends to a buffer of its own, so writers share no
// lock: the writes of one thread leave in the order they were made, and
// each pass of the sending thread sends the buffers one after another
// (writes of different threads within one pass keep no order between
// them). Bytes leave within `linger` of being written (sooner when `batch`
// bytes have gathered in one buffer).
//
// A sink that stops taking bytes costs lines, never a caller's time: a write
// that would take the bytes held past `maxBuffered` is dropped and counted
// (one longer than that still goes in when nothing is held), and once a pass
// has left again `onDropped` is called on the sending thread with the number
// dropped since the last call. Once a write to `inner` fails (the peer went
// away) that batch and every later one go to `fallback` instead.
//
// Flush waits for what was written before it, but no longer than
// `flushWait`, and not at all while lines are being dropped or an earlier
// Flush gave up on the same pass: it then fails. Close (and the destructor)
// sends everything still held, stops the thread and passes later writes
// straight through; a sending thread stuck in a write to `inner` holds it
// up, so a sink that takes no bytes is closed before this writer is. Closing
// does not close `inner`. Safe from any thread.
class BufferedWriter final : public Writer {
 public:
  struct Options {
    std::chrono::microseconds linger{2000};
    size_t batch = 64 * 1024;
    size_t maxBuffered = 8 * 1024 * 1024;
    std::chrono::milliseconds flushWait{1000};
    std::shared_ptr<Writer> fallback = nullptr;
    std::function<void(uint64_t dropped)> onDropped = nullptr;
  };

  explicit BufferedWriter(std::shared_ptr<Writer> inner);
  BufferedWriter(std::shared_ptr<Writer> inner, Options options);
  ~BufferedWriter() override;
  BufferedWriter(const BufferedWriter&) = delete;
  BufferedWriter& operator=(const BufferedWriter&) = delete;

  fenwary::Error Write(std::string_view bytes) override;
  fenwary::Error Flush() override;
  fenwary::Error Close() override;

  // One writing thread's buffer.
  struct Slot;

 private:
  // This thread's buffer, made on its first write.
  Slot* slotOfThisThread() EXCLUDES(mu_);
  // Wakes the sending thread when it waits for bytes.
  void wake() EXCLUDES(mu_);
  // Whether any buffer holds bytes; mu_ held.
  bool anyBytesLocked() REQUIRES(mu_);
  // Writes to `inner`, or to the fallback once `inner` has failed.
  fenwary::Error deliver(std::string_view bytes);
  void run() EXCLUDES(mu_);

  const uint64_t id_;  // tells this writer's buffers apart in a thread's list
  const std::shared_ptr<Writer> inner_;
  const Options options_;
  fenwary::Mutex mu_;
  std::condition_variable wake_;     // the sending thread: bytes, a flush or a stop
  std::condition_variable progress_;  // Flush callers waiting for a pass to end
  std::vector<std::shared_ptr<Slot>> slots_ GUARDED_BY(mu_);
  std::atomic<bool> sleeping_{false};  // the sending thread waits for bytes (set under mu_)
  std::atomic<size_t> buffered_{0};    // bytes held in all buffers
  std::atomic<uint64_t> dropped_{0};   // writes dropped since the last notice
  std::atomic<bool> innerFailed_{false};
  bool wakeCalls_ GUARDED_BY(mu_) = false;  // a writer asked for a pass
  uint64_t passesStarted_ GUARDED_BY(mu_) = 0;
  uint64_t passesDone_ GUARDED_BY(mu_) = 0;
  uint64_t flushUpTo_ GUARDED_BY(mu_) = 0;  // Flush calls wait for this pass
  uint64_t stuckPass_ GUARDED_BY(mu_) = 0;  // a Flush gave up waiting for it
  bool stopping_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;     // thread gone, writes pass through
  fenwary::Mutex closeMu_;                  // serialises Close
  std::thread thread_ GUARDED_BY(closeMu_);
};

// The process's standard output and standard error (one instance each) and
// a sink that accepts and drops everything.
std::shared_ptr<Writer> StdoutWriter();
std::shared_ptr<Writer> StderrWriter();
std::shared_ptr<Writer> DiscardWriter();

// Writes "<RFC 3339 time> <what>: <error>\n" on standard error; used where a
// failure has no caller to go to.
void ReportInternalError(std::string_view what, const fenwary::Error& err);

}  // namespace fenwary::logger
