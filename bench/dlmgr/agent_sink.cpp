// A stand-in agent core for load runs that costs next to nothing: it takes
// the gateway's log lines on the logger socket and drops them (counting the
// bytes), and answers each error report on the plugin-to-agent socket with
// an empty 200. Stops on SIGINT or SIGTERM and prints the byte and report
// counts.
//
//   agent_sink <logger socket> <plugin-to-agent socket>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/runtime/stop_signals.h"

namespace {

std::atomic<long long> g_logBytes{0};
std::atomic<long long> g_reports{0};

int Listen(const char* path) {
  ::unlink(path);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path, sizeof a.sun_path - 1);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    std::perror(path);
    std::exit(1);
  }
  return fd;
}

void DropLines(int c) {
  std::vector<char> buf(1 << 20);
  for (ssize_t n; (n = ::read(c, buf.data(), buf.size())) > 0;) g_logBytes += n;
  ::close(c);
}

void AnswerReport(int c) {
  std::string got;
  char buf[65536];
  for (;;) {
    const size_t end = got.find("\r\n\r\n");
    if (end != std::string::npos) {
      size_t len = 0;
      const size_t cl = got.find("Content-Length: ");
      if (cl != std::string::npos && cl < end) len = std::strtoul(got.c_str() + cl + 16, nullptr, 10);
      if (got.size() >= end + 4 + len) break;
    }
    const ssize_t n = ::read(c, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  static const char kOK[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  (void)::write(c, kOK, sizeof kOK - 1);
  ++g_reports;
  ::close(c);
}

void AcceptLoop(int l, void (*serve)(int)) {
  for (;;) {
    int c = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    std::thread(serve, c).detach();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <logger socket> <plugin-to-agent socket>\n", argv[0]);
    return 2;
  }
  const sigset_t stop = fenwary::BlockStopSignals();
  const int logs = Listen(argv[1]);
  const int reports = Listen(argv[2]);
  std::thread(AcceptLoop, logs, DropLines).detach();
  std::thread(AcceptLoop, reports, AnswerReport).detach();
  int sig = 0;
  sigwait(&stop, &sig);
  std::printf("log_bytes=%lld reports=%lld\n", g_logBytes.load(), g_reports.load());
  std::fflush(stdout);
  ::unlink(argv[1]);
  ::unlink(argv[2]);
  return 0;
}
