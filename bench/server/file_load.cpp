// Keep-alive clients asking one server for one path over and over for a
// fixed time, reading each body with large reads and dropping it: a load
// that the server bounds, not the client. wrk reads 8 KiB per call, which on
// loopback makes wrk itself the limit of a file transfer (one CPU busy,
// either server alike); package clients read far more per call.
//
//   gw_file_load <port> <path> <connections> <threads> <seconds> [read_kib]
//
// Prints "exact <bytes> <replies> <microseconds>", the format of the wrk
// script in run_load.sh: every byte read (heads and bodies, a reply cut by
// the end of the run included), the replies read whole, and the time taken.
// Exits 1 when a connection fails or a reply is not a 200 with a length.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "gw_file_load: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

struct Conn {
  int fd = -1;
  bool inBody = false;
  bool idle = false;  // the run ended with its last reply
  int64_t bodyLeft = 0;
  std::string head;
};

struct Totals {
  int64_t bytes = 0;
  int64_t replies = 0;
};

// The body length of a complete reply head, or -1 when it is not a 200 with
// a Content-Length.
int64_t BodyLength(std::string_view head) {
  if (head.substr(0, 13) != "HTTP/1.1 200 ") return -1;
  size_t pos = 0;
  while ((pos = head.find("\r\n", pos)) != std::string_view::npos) {
    pos += 2;
    constexpr std::string_view kName = "content-length:";
    if (head.size() - pos > kName.size() &&
        ::strncasecmp(head.data() + pos, kName.data(), kName.size()) == 0) {
      return std::strtoll(head.data() + pos + kName.size(), nullptr, 10);
    }
  }
  return -1;
}

class Worker {
 public:
  Worker(int port, std::string request, int conns, size_t readBytes)
      : request_(std::move(request)), buf_(new char[readBytes]), readBytes_(readBytes) {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep_ < 0) Fail("epoll_create1");
    conns_.resize(static_cast<size_t>(conns));
    for (auto& c : conns_) {
      c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(port));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (c.fd < 0 || ::connect(c.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        Fail("connect");
      }
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.ptr = &c;
      if (::epoll_ctl(ep_, EPOLL_CTL_ADD, c.fd, &ev) != 0) Fail("epoll_ctl");
    }
  }
  ~Worker() {
    for (auto& c : conns_) ::close(c.fd);
    ::close(ep_);
  }

  Totals Run(Clock::time_point end) {
    end_ = end;
    for (auto& c : conns_) Ask(c);
    epoll_event events[64];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - Clock::now());
      if (left.count() <= 0) break;
      const int n = ::epoll_wait(ep_, events, 64, static_cast<int>(left.count()));
      if (n < 0 && errno != EINTR) Fail("epoll_wait");
      for (int i = 0; i < n; ++i) Readable(*static_cast<Conn*>(events[i].data.ptr));
    }
    return totals_;
  }

 private:
  void Ask(Conn& c) {
    // A request of a few dozen bytes always fits an empty socket buffer.
    if (::send(c.fd, request_.data(), request_.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request_.size())) {
      Fail("send");
    }
    c.inBody = false;
    c.head.clear();
  }

  // Reads what is there, a bounded number of times so that one connection
  // does not starve the others of this thread.
  void Readable(Conn& c) {
    for (int round = 0; round < 4 && !c.idle; ++round) {
      if (c.inBody) {
        const size_t want = static_cast<size_t>(std::min<int64_t>(c.bodyLeft, readBytes_));
        const ssize_t n = ::recv(c.fd, buf_.get(), want, 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        if (n <= 0) Fail("recv (body)");
        totals_.bytes += n;
        c.bodyLeft -= n;
        if (c.bodyLeft == 0) Done(c);
        continue;
      }
      // The head is read in small steps and peeked first, so that no body
      // byte lands in the head buffer.
      char peek[4096];
      const ssize_t n = ::recv(c.fd, peek, sizeof peek, MSG_PEEK);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      if (n <= 0) Fail("recv (head)");
      const size_t had = c.head.size();
      c.head.append(peek, static_cast<size_t>(n));
      const size_t end = c.head.find("\r\n\r\n", had >= 3 ? had - 3 : 0);
      const size_t take = end == std::string::npos ? static_cast<size_t>(n) : end + 4 - had;
      if (::recv(c.fd, peek, take, 0) != static_cast<ssize_t>(take)) Fail("recv (head)");
      totals_.bytes += static_cast<int64_t>(take);
      if (end == std::string::npos) {
        if (c.head.size() > 65536) Fail("reply head too long");
        continue;
      }
      c.head.resize(end + 4);
      c.bodyLeft = BodyLength(c.head);
      if (c.bodyLeft < 0) {
        std::fprintf(stderr, "gw_file_load: unexpected reply:\n%s", c.head.c_str());
        std::exit(1);
      }
      c.inBody = true;
      if (c.bodyLeft == 0) Done(c);
    }
  }

  void Done(Conn& c) {
    ++totals_.replies;
    if (Clock::now() < end_) {
      Ask(c);
    } else {
      c.idle = true;
    }
  }

  int ep_ = -1;
  std::string request_;
  std::unique_ptr<char[]> buf_;
  size_t readBytes_;
  Clock::time_point end_;
  std::vector<Conn> conns_;
  Totals totals_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr,
                 "usage: gw_file_load <port> <path> <connections> <threads> <seconds> "
                 "[read_kib]\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const std::string path = argv[2];
  const int conns = std::atoi(argv[3]);
  const int threads = std::max(1, std::min(std::atoi(argv[4]), conns));
  const double seconds = std::atof(argv[5]);
  const size_t readBytes = static_cast<size_t>(argc > 6 ? std::atoi(argv[6]) : 256) * 1024;
  if (port <= 0 || conns <= 0 || seconds <= 0 || readBytes == 0) {
    std::fprintf(stderr, "gw_file_load: bad arguments\n");
    return 2;
  }
  const std::string request =
      "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";

  std::vector<std::unique_ptr<Worker>> workers;
  for (int t = 0; t < threads; ++t) {
    const int share = conns / threads + (t < conns % threads ? 1 : 0);
    workers.push_back(std::make_unique<Worker>(port, request, share, readBytes));
  }
  // Connected first: the time counts transfers only.
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(seconds));
  std::vector<Totals> totals(workers.size());
  std::vector<std::thread> running;
  for (size_t t = 0; t < workers.size(); ++t) {
    running.emplace_back([&, t] { totals[t] = workers[t]->Run(end); });
  }
  for (auto& t : running) t.join();
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
  Totals sum;
  for (const auto& t : totals) {
    sum.bytes += t.bytes;
    sum.replies += t.replies;
  }
  std::printf("exact %lld %lld %lld\n", static_cast<long long>(sum.bytes),
              static_cast<long long>(sum.replies), static_cast<long long>(us.count()));
  return 0;
}
