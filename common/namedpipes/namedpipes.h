// Local stream (unix-domain) sockets named by file-system paths: the
// listener the agent core dials, and dialled connections with a time-out.
//
// A Conn owns its descriptor; Close is idempotent and safe from another
// thread (used to release a blocked reader): it shuts the socket down at once
// and releases the descriptor when no read or write is in flight, so no call
// can reach a number the process has reused meanwhile. A Listener may be closed from
// another thread to release a blocked Accept.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "common/logger/log.h"
#include "common/runtime/error.h"

namespace fenwary::namedpipes {

// Listener settings. Unix sockets have no message mode or buffer sizes to
// set; a non-empty SecurityDescriptor restricts the socket file to its owner.
struct PipeConfig {
  std::string SecurityDescriptor;
  bool MessageMode = false;
  int32_t InputBufferSize = 0;
  int32_t OutputBufferSize = 0;
};

class Conn : public logger::Writer {
 public:
  explicit Conn(int fd) : fd_(fd) {}
  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Reads up to n bytes; 0 at end of stream. Past the read deadline, fails
  // with "i/o timeout".
  Result<size_t> Read(char* buf, size_t n);
  // Every later read must complete by `deadline` (none by default).
  void SetReadDeadline(std::chrono::steady_clock::time_point deadline);
  // Writes all bytes.
  Error Write(std::string_view bytes) override;
  Error Close() override;
  // Ends the sending direction (the peer then sees end of stream).
  Error CloseWrite();
  // The descriptor, or -1 once closed. For socket options only: a call on it
  // may race with Close.
  int fd() const { return (state_.load() & kClosed) != 0 ? -1 : fd_; }

 private:
  // Counts a call using the descriptor; false once the Conn is closed.
  bool Enter();
  void Leave();
  // Releases the descriptor once closed and idle; runs once.
  void ReleaseIfIdle(uint64_t state);

  static constexpr uint64_t kClosed = 1;
  static constexpr uint64_t kCall = 2;  // one call in flight

  const int fd_;
  // kClosed bit plus kCall per call in flight.
  std::atomic<uint64_t> state_{0};
  std::atomic<bool> released_{false};
  // Nanoseconds since the steady clock's epoch; 0 for none.
  std::atomic<int64_t> readDeadline_{0};
};

using ConnPtr = std::shared_ptr<Conn>;

class Listener {
 public:
  explicit Listener(int fd, std::string path) : fd_(fd), raw_(fd), path_(std::move(path)) {}
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Waits for the next connection; fails once the listener is closed.
  Result<ConnPtr> Accept();
  // Stops accepting (a blocked Accept returns) and removes the socket file.
  // Second and later closes report "use of closed network connection".
  Error Close();
  const std::string& path() const { return path_; }

 private:
  std::atomic<int> fd_;  // -1 once closed
  // The descriptor stays open until destruction, so a Close on another
  // thread can never let an Accept in flight reach a reused number.
  int raw_;
  std::string path_;
};

using ListenerPtr = std::shared_ptr<Listener>;

// Removes a stale socket at `path` (errors ignored), then listens on it. A
// file of another kind at `path` is kept and the call fails.
Result<ListenerPtr> CreatePipe(const std::string& path, const PipeConfig& settings);
// Connects to the socket at `path`, giving up after `timeout`.
Result<ConnPtr> Dial(const std::string& path, std::chrono::milliseconds timeout);

}  // namespace fenwary::namedpipes
