// Test fixtures of the agent channel: a temporary folder for socket files, a client for the agent-to-plugin socket
// and a fake agent core listening for error reports or log lines.
#pragma once

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/logger/log.h"
#include "common/namedpipes/namedpipes.h"
#include "tests/support/capture_log.h"
#include "tests/support/eventually.h"

namespace fenwary::testing {

using namespace std::chrono_literals;

using testsupport::CaptureLog;
using testsupport::Eventually;

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/gwch-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Every read on `c` gives up after `d`.
inline void SetReadTimeout(const namedpipes::ConnPtr& c, std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = d.count() / 1000;
  tv.tv_usec = (d.count() % 1000) * 1000;
  ::setsockopt(c->fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Reads until the peer closes (or the read time-out ends it).
inline std::string ReadToEnd(const namedpipes::ConnPtr& c) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = c->Read(buf, sizeof buf);
    if (!n.ok() || *n == 0) return out;
    out.append(buf, *n);
  }
}

// One exchange on the agent-to-plugin socket: writes `request`, returns all
// bytes until the plug-in closes the connection.
inline std::string Exchange(const std::string& path, const std::string& request) {
  auto c = namedpipes::Dial(path, 5000ms);
  if (!c.ok()) return "<dial failed: " + c.error().Text() + ">";
  SetReadTimeout(c.value(), 10000ms);
  if (!request.empty()) (void)c.value()->Write(request);
  return ReadToEnd(c.value());
}

// Accepts connections on `path`; for each, reads what arrives (a whole HTTP
// request with its Content-Length body, or everything until end of stream
// when `untilEnd`), keeps it and writes `reply`.
class FakeAgentCore {
 public:
  FakeAgentCore(std::string path, std::string reply, bool untilEnd = false)
      : reply_(std::move(reply)), untilEnd_(untilEnd) {
    auto l = namedpipes::CreatePipe(path, {});
    EXPECT_TRUE(l.ok()) << l.error().Text();
    if (!l.ok()) return;
    listener_ = l.value();
    thread_ = std::thread([this] { Run(); });
  }
  ~FakeAgentCore() {
    if (listener_) listener_->Close();
    {
      // Wakes readers still waiting.
      std::lock_guard<std::mutex> l(mu_);
      for (auto& c : conns_) ::shutdown(c->fd(), SHUT_RDWR);
    }
    if (thread_.joinable()) thread_.join();
    for (auto& t : readers_) t.join();
  }

  std::vector<std::string> Received() {
    std::lock_guard<std::mutex> l(mu_);
    return received_;
  }
  int Accepted() const { return accepted_.load(); }
  bool WaitReceived(size_t n, std::chrono::milliseconds d = 5s) {
    return Eventually([&] { return Received().size() >= n; }, d);
  }

 private:
  void Run() {
    for (;;) {
      auto c = listener_->Accept();
      if (!c.ok()) return;
      ++accepted_;
      {
        std::lock_guard<std::mutex> l(mu_);
        conns_.push_back(c.value());
      }
      readers_.emplace_back([this, conn = c.value()] { Serve(conn); });
    }
  }
  void Serve(const namedpipes::ConnPtr& c) {
    std::string got;
    char buf[4096];
    for (;;) {
      if (!untilEnd_ && Complete(got)) break;
      auto n = c->Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) break;
      got.append(buf, *n);
      if (untilEnd_) {
        std::lock_guard<std::mutex> l(mu_);
        streamed_ = got;
      }
    }
    {
      std::lock_guard<std::mutex> l(mu_);
      received_.push_back(got);
    }
    if (!reply_.empty()) (void)c->Write(reply_);
    // The peer sees the end; the descriptor is closed after the readers are joined.
    ::shutdown(c->fd(), SHUT_RDWR);
  }
  static bool Complete(const std::string& s) {
    size_t end = s.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    size_t cl = s.find("Content-Length: ");
    size_t len = 0;
    if (cl != std::string::npos && cl < end) len = std::stoul(s.substr(cl + 16));
    return s.size() >= end + 4 + len;
  }

 public:
  // What a connection read to its end has delivered so far (log sinks).
  std::string Streamed() {
    std::lock_guard<std::mutex> l(mu_);
    return streamed_;
  }

 private:
  std::string reply_;
  bool untilEnd_;
  namedpipes::ListenerPtr listener_;
  std::thread thread_;
  std::vector<std::thread> readers_;
  std::mutex mu_;
  std::vector<namedpipes::ConnPtr> conns_;
  std::vector<std::string> received_;
  std::string streamed_;
  std::atomic<int> accepted_{0};
};

}  // namespace fenwary::testing
