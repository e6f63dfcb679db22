// The package server under hostile conditions, as the real binary runs it:
// size probes to an upstream that never answers, floods of distinct paths,
// varied download paths against the rate limit, and an agent core that
// takes error reports without ever answering.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>

#include "common/namedpipes/namedpipes.h"
#include "tests/e2e/e2e_fixture.h"
#include "tests/support/loopback.h"
#include "tests/support/http_server.h"

namespace fenwary::e2e {
namespace {

using testsupport::HttpReply;
using testsupport::HttpRequest;
using testsupport::HttpServer;
using Headers = std::vector<std::pair<std::string, std::string>>;

int Connect(int port, Millis timeout = 30s) { return testsupport::ConnectLoopback(port, timeout); }

std::string Request(const std::string& path, const Headers& headers, bool close = true) {
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (close) req += "Connection: close\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  return req + "\r\n";
}

// Status and body of one request on its own connection ({0, ""} when no
// reply came within `timeout`).
std::pair<int, std::string> Get(int port, const std::string& path, const Headers& headers = {}, Millis timeout = 30s) {
  int fd = Connect(port, timeout);
  if (fd < 0) return {0, ""};
  const std::string req = Request(path, headers);
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string raw;
  char buf[16384];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, static_cast<size_t>(n));
  ::close(fd);
  if (raw.size() < 12) return {0, ""};
  const size_t end = raw.find("\r\n\r\n");
  return {std::atoi(raw.c_str() + 9), end == std::string::npos ? "" : raw.substr(end + 4)};
}

Headers PackageHeaders(const std::string& url, const std::string& sum) {
  return {{"url", url}, {"checksumType", "MD5"}, {"checksumValue", sum}, {"endpointID", "e1"}, {"hostName", "h1"}};
}

std::string Hex32(int i) {
  char buf[33];
  std::snprintf(buf, sizeof buf, "%032x", i);
  return buf;
}

// Resident memory of a process in KiB.
long RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// An upstream that accepts connections and never answers on them.
class SilentUpstream {
 public:
  SilentUpstream() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 256);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::lock_guard<std::mutex> l(mu_);
        conns_.push_back(c);
      }
    });
  }
  ~SilentUpstream() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (int c : conns_) ::close(c);
  }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  size_t Accepted() {
    std::lock_guard<std::mutex> l(mu_);
    return conns_.size();
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<int> conns_;  // guarded by mu_
};

class ServerLoadE2ETest : public GatewayTest {
 protected:
  void Start(nlohmann::ordered_json overrides) {
    WriteConfig(overrides);
    auto& gw = StartGateway();
    ASSERT_TRUE(WaitReady()) << gw.Stderr();
    ASSERT_TRUE(Eventually([&] { return Get(port_, "/health").first == 200; }, 20s));
  }
};

TEST_F(ServerLoadE2ETest, FileRequestAnswersWhileSeventyProbesHang) {
  ASSERT_NO_FATAL_FAILURE(Start({{"maxConcurrentRequests", 100000}}));
  const std::string pkg = tree_->download + "/MD5/" + Hex32(1) + "/pkg.bin";
  std::filesystem::create_directories(std::filesystem::path(pkg).parent_path());
  tree_->WriteFile(pkg, "package bytes");

  SilentUpstream upstream;
  std::vector<int> waiting;
  for (int i = 0; i < 70; ++i) {
    int fd = Connect(port_);
    ASSERT_GE(fd, 0);
    const std::string req = Request("/download/", PackageHeaders(upstream.URL("/p" + std::to_string(i)), Hex32(100 + i)));
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    waiting.push_back(fd);
  }
  // Sixteen probes hang upstream; the other 54 wait for a slot.
  ASSERT_TRUE(Eventually([&] { return upstream.Accepted() >= 16; }, 20s)) << upstream.Accepted();

  const auto start = std::chrono::steady_clock::now();
  auto [status, body] = Get(port_, "/file" + pkg, {{"endpointID", "e1"}});
  const auto took = std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - start);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, "package bytes");
  // Behind the probes it would wait for their 15-second limit; the bound is
  // loose because the machine running the tests may be busy.
  EXPECT_LT(took.count(), 2000) << "the file request waited " << took.count() << " ms";
  EXPECT_EQ(upstream.Accepted(), 16u);
  EXPECT_EQ(Get(port_, "/health").first, 200);
  for (int fd : waiting) ::close(fd);
}

TEST_F(ServerLoadE2ETest, DistinctPathFloodKeepsMemoryFlat) {
  ASSERT_NO_FATAL_FAILURE(Start({{"maxConcurrentRequests", 100000}}));
  constexpr int kConns = 4;
  constexpr int kPerConn = 6000;
  const long before = RssKiB(gw_->pid());
  ASSERT_GT(before, 0);
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kConns; ++c) {
    clients.emplace_back([&, c] {
      int fd = Connect(port_);
      if (fd < 0) return;
      std::thread writer([&, fd] {
        for (int i = 0; i < kPerConn; ++i) {
          std::string path = "/flood/" + std::to_string(c) + "/" + std::to_string(i) + "/";
          path.append(8192, 'p');
          const std::string req = Request(path, {}, /*close=*/false);
          if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return;
        }
      });
      // Counts replies by their status lines (each 501 from the fallback).
      const std::string mark = "HTTP/1.1 501 ";
      std::string carry;
      char buf[65536];
      int seen = 0;
      while (seen < kPerConn) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        carry.append(buf, static_cast<size_t>(n));
        for (size_t at; (at = carry.find(mark)) != std::string::npos;) {
          ++seen;
          carry.erase(0, at + mark.size());
        }
        if (carry.size() > mark.size()) carry.erase(0, carry.size() - mark.size());
      }
      answered += seen;
      writer.join();
      ::close(fd);
    });
  }
  for (auto& t : clients) t.join();
  ASSERT_EQ(answered.load(), kConns * kPerConn);
  const long after = RssKiB(gw_->pid());
  EXPECT_LT(after - before, 32 * 1024) << "resident memory grew from " << before << " KiB to " << after << " KiB";
  EXPECT_EQ(Get(port_, "/health").first, 200);
}

TEST_F(ServerLoadE2ETest, DownloadPathVariantsShareOneBudget) {
  ASSERT_NO_FATAL_FAILURE(Start({{"maxConcurrentRequests", 1}}));
  // The readiness poll used the "/health" budget; wait until it is back.
  ASSERT_TRUE(Eventually([&] { return Get(port_, "/health").first == 200; }, 10s));
  std::vector<int> got;
  for (const char* p : {"/download/", "/download/x", "/download/y/z"}) got.push_back(Get(port_, p).first);
  // The first is judged (missing headers), the variants find the budget spent.
  EXPECT_EQ(got, (std::vector<int>{412, 429, 429}));
}

TEST_F(ServerLoadE2ETest, SilentAgentCoreHoldsNoReply) {
  // The agent core keeps its logger socket but takes error reports without
  // ever answering them.
  core_.Stop();
  ASSERT_FALSE(core_.Start("", tree_->logger));
  auto listener = namedpipes::CreatePipe(tree_->pluginToAgent, {});
  ASSERT_TRUE(listener.ok()) << listener.error().Text();
  std::atomic<int> reports{0};
  std::mutex mu;
  std::vector<namedpipes::ConnPtr> held;
  std::thread silent([&] {
    for (;;) {
      auto c = listener.value()->Accept();
      if (!c.ok()) return;
      ++reports;
      std::lock_guard<std::mutex> l(mu);
      held.push_back(c.value());
    }
  });

  HttpServer upstream([](const HttpRequest&) { return HttpReply::Text(200, std::string(2 << 20, 'x')); });
  ASSERT_NO_FATAL_FAILURE(Start({{"maxConcurrentRequests", 100000}, {"maxAllowedSizeInMB", "1"}}));
  for (int i = 0; i < 70; ++i) {
    auto [status, body] = Get(port_, "/download/", PackageHeaders(upstream.URL("/big" + std::to_string(i)), Hex32(i)), 20s);
    ASSERT_EQ(status, 500) << "request " << i;
    ASSERT_NE(body.find("DownloadSizeTooLarge"), std::string::npos) << body;
  }
  EXPECT_GE(reports.load(), 1);
  EXPECT_EQ(Get(port_, "/health").first, 200);

  listener.value()->Close();
  silent.join();
}

}  // namespace
}  // namespace fenwary::e2e
