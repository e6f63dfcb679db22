// Many clients asking the gateway for one package at the same moment, each
// polling "/download/" until it is redirected and then reading the whole file
// from the redirect's location.
//
//   dlmgr_clients <port> <url> <sha256> <clients> <pollMs> <expectedBytes> [direct]
//
// With "direct", each client reads `url` (a path) from the port at once,
// without asking "/download/" first: the same fan-out straight from a plain
// file server, for comparison.
//
// Prints one line of "key=value" figures: the time of the first redirect,
// the time until the last client had the whole file, the mean, the number of
// polls and the replies seen. Exits 1 when a client failed or read a wrong
// number of bytes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{120, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct Reply {
  int status = 0;
  std::string location;
  int64_t bodyBytes = 0;
  bool ok = false;
};

// Sends `request` and reads the reply to the end of the connection; the body
// is counted, not kept.
Reply Exchange(int port, const std::string& request, std::vector<char>& buf) {
  Reply r;
  int fd = Connect(port);
  if (fd < 0) return r;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return r;
  }
  std::string head;
  bool inBody = false;
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) {
      ::close(fd);
      return r;
    }
    if (n == 0) break;
    if (inBody) {
      r.bodyBytes += n;
      continue;
    }
    head.append(buf.data(), static_cast<size_t>(n));
    const size_t end = head.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    r.bodyBytes = static_cast<int64_t>(head.size() - end - 4);
    head.resize(end);
    inBody = true;
  }
  ::close(fd);
  if (head.size() < 12) return r;
  r.status = std::atoi(head.substr(9, 3).c_str());
  for (const char* name : {"\r\nLocation: ", "\r\nlocation: "}) {
    const size_t p = head.find(name);
    if (p == std::string::npos) continue;
    const size_t start = p + std::string(name).size();
    const size_t stop = head.find("\r\n", start);
    r.location = head.substr(start, stop == std::string::npos ? std::string::npos : stop - start);
  }
  r.ok = true;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7 && argc != 8) {
    std::fprintf(stderr, "usage: %s <port> <url> <sha256> <clients> <pollMs> <expectedBytes> [direct]\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const std::string url = argv[2];
  const std::string sum = argv[3];
  const int clients = std::atoi(argv[4]);
  const int pollMs = std::atoi(argv[5]);
  const int64_t expected = std::atoll(argv[6]);
  const bool direct = argc == 8 && std::string(argv[7]) == "direct";

  std::atomic<int> ready{0}, failed{0};
  std::atomic<bool> go{false};
  std::mutex mu;
  std::map<int, int> statuses;  // guarded by mu
  std::vector<double> seconds(static_cast<size_t>(clients), 0.0);
  std::atomic<int64_t> polls{0};
  std::atomic<int64_t> firstRedirectNs{-1};
  Clock::time_point start;

  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      std::vector<char> buf(256 * 1024);
      const std::string ask = "GET /download/ HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nurl: " + url +
                              "\r\nchecksumType: SHA256\r\nchecksumValue: " + sum + "\r\nendpointID: client-" +
                              std::to_string(i) + "\r\nhostName: bench\r\n\r\n";
      ++ready;
      while (!go) std::this_thread::yield();
      const auto deadline = Clock::now() + std::chrono::minutes(10);
      while (Clock::now() < deadline) {
        Reply r;
        if (direct) {
          r.ok = true;
          r.status = 302;
          r.location = url;
        } else {
          ++polls;
          r = Exchange(port, ask, buf);
          std::lock_guard<std::mutex> l(mu);
          ++statuses[r.status];
        }
        if (r.ok && r.status == 302 && !r.location.empty()) {
          const int64_t at = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
          int64_t seen = firstRedirectNs.load();
          while ((seen < 0 || at < seen) && !firstRedirectNs.compare_exchange_weak(seen, at)) {
          }
          const std::string get = "GET " + r.location + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                  "endpointID: client-" + std::to_string(i) + "\r\n\r\n";
          Reply file = Exchange(port, get, buf);
          if (!file.ok || file.status != 200 || file.bodyBytes != expected) {
            std::fprintf(stderr, "client %d: file reply %d with %lld bytes\n", i, file.status,
                         static_cast<long long>(file.bodyBytes));
            ++failed;
            return;
          }
          seconds[static_cast<size_t>(i)] = std::chrono::duration<double>(Clock::now() - start).count();
          return;
        }
        if (r.ok && r.status != 404) {
          std::fprintf(stderr, "client %d: unexpected reply %d\n", i, r.status);
          ++failed;
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
      }
      ++failed;
    });
  }
  while (ready < clients) std::this_thread::yield();
  start = Clock::now();
  go = true;
  for (auto& t : threads) t.join();

  double last = 0, total = 0;
  for (double s : seconds) {
    last = std::max(last, s);
    total += s;
  }
  std::printf("clients=%d failed=%d first_redirect_s=%.3f last_s=%.3f mean_s=%.3f polls=%lld", clients,
              failed.load(), static_cast<double>(firstRedirectNs.load()) / 1e9, last, total / clients,
              static_cast<long long>(polls.load()));
  for (const auto& [status, n] : statuses) std::printf(" status_%d=%d", status, n);
  std::printf("\n");
  return failed.load() == 0 ? 0 : 1;
}
