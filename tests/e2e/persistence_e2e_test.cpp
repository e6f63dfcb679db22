// The catalogue's changes survive every way the gateway stops or reloads,
// even when the periodic write-back has not run yet.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <string>
#include <thread>

#include <SQLiteCpp/SQLiteCpp.h>

#include "common/checksum/checksum.h"
#include "tests/e2e/e2e_fixture.h"
#include "tests/support/http_server.h"

namespace fenwary::e2e {
namespace {

using namespace std::chrono_literals;
using testsupport::HttpReply;
using testsupport::HttpRequest;
using testsupport::HttpServer;

struct Reply {
  int status = 0;
  std::string location;
};

// Sends `request` to 127.0.0.1:port and reads the reply to its end.
Result<std::string> RawHttp(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return Error::New("socket");
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return Error::New("connect");
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// One request over a fresh loopback connection.
Reply Download(int port, const std::string& url, const std::string& sum) {
  Reply r;
  auto raw = RawHttp(port, "GET /download/ HTTP/1.1\r\nHost: x\r\nurl: " + url +
                               "\r\nchecksumType: SHA256\r\nchecksumValue: " + sum +
                               "\r\nendpointID: e1\r\nhostName: h1\r\nConnection: close\r\n\r\n");
  if (!raw.ok()) return r;
  const std::string& t = *raw;
  if (t.size() > 12) r.status = std::atoi(t.substr(9, 3).c_str());
  auto p = t.find("\r\nLocation: ");
  if (p != std::string::npos) r.location = t.substr(p + 12, t.find("\r\n", p + 12) - p - 12);
  return r;
}

std::string Sha256(const std::string& text) {
  auto svc = checksum::GetService(checksum::SHA256());
  return *checksum::CalculateText(**svc, text);
}

class PersistenceE2ETest : public GatewayTest {
 protected:
  PersistenceE2ETest()
      : up_([this](const HttpRequest& r) {
          ++gets_;
          if (r.Path() != "/pkgs/a.bin") return HttpReply::Text(404, "no");
          return HttpReply::Text(200, content_);
        }) {}

  void Start() {
    // No periodic write-back within the test: only the stop paths persist.
    WriteConfig({{"dBSyncTimeInSeconds", 3600}, {"downloadRetry", 1}, {"maxConcurrentRequests", 100000}});
    auto& gw = StartGateway();
    ASSERT_TRUE(WaitReady()) << gw.Stderr();
  }
  // Asks until the package is redirected to.
  bool Downloaded() {
    return WaitUntil([&] { return Download(port_, url(), sum_).status == 302; }, 30s);
  }
  std::string url() const { return up_.URL("/pkgs/a.bin"); }

  std::string content_ = std::string(100000, 'p');
  std::string sum_ = Sha256(content_);
  std::atomic<int> gets_{0};
  HttpServer up_;
};

TEST_F(PersistenceE2ETest, ShutdownCommandKeepsTheLastChanges) {
  Start();
  ASSERT_TRUE(Downloaded());
  auto reply = SendCommand(tree_->agentToPlugin, "/shutdown");
  ASSERT_TRUE(reply.ok());
  EXPECT_NE(reply->find("STOP NOW"), std::string::npos);
  EXPECT_EQ(gw_->WaitExit(20s), 0);

  const int before = gets_.load();
  auto& again = StartGateway();
  ASSERT_TRUE(WaitReady()) << again.Stderr();
  ASSERT_TRUE(WaitUntil([&] { return Download(port_, url(), sum_).status != 0; }, 20s));
  EXPECT_EQ(Download(port_, url(), sum_).status, 302);
  EXPECT_EQ(gets_.load(), before) << "the package was fetched again";
}

TEST_F(PersistenceE2ETest, InterruptKeepsTheLastChanges) {
  Start();
  ASSERT_TRUE(Downloaded());
  EXPECT_EQ(Interrupt(), 0);

  const int before = gets_.load();
  auto& again = StartGateway();
  ASSERT_TRUE(WaitReady()) << again.Stderr();
  ASSERT_TRUE(WaitUntil([&] { return Download(port_, url(), sum_).status != 0; }, 20s));
  EXPECT_EQ(Download(port_, url(), sum_).status, 302);
  EXPECT_EQ(gets_.load(), before);
}

TEST_F(PersistenceE2ETest, ReloadDoesNotUndoTheLastChanges) {
  // A stored "Downloading" record, as a stop in the middle of a transfer
  // leaves it: the gateway resumes it at start and finishes it in memory.
  Start();
  // The package server starts after the database has been set up. (Asking
  // for a package here would leave a download of its own to be resumed.)
  ASSERT_TRUE(WaitUntil(
      [&] { return RawHttp(port_, "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").ok(); }, 20s));
  ASSERT_TRUE(SendCommand(tree_->agentToPlugin, "/shutdown").ok());
  ASSERT_EQ(gw_->WaitExit(20s), 0);
  {
    SQLite::Database db(tree_->db + "/gateway_db.db", SQLite::OPEN_READWRITE);
    SQLite::Statement ins(db,
                          "INSERT INTO package_details (checksum, hash_algorithm, requested_url, filename, "
                          "file_size_in_bytes, file_location, download_time_stamp_utc, last_accessed_time_stamp_utc, "
                          "status, download_retry_count, serve_count, deleted, error_code, http_status, error_message, "
                          "headers, download_path) VALUES (?, 'SHA256', ?, '', 0, ?, '2020-01-01 00:00:00+00:00', "
                          "'2020-01-01 00:00:00+00:00', 'Downloading', 0, 0, 0, '', 0, '', '{}', ?)");
    ins.bind(1, sum_);
    ins.bind(2, url());
    ins.bind(3, tree_->download + "/SHA256/" + sum_ + "/a.bin");
    ins.bind(4, tree_->download);
    ins.exec();
  }
  gets_ = 0;
  auto& again = StartGateway();
  ASSERT_TRUE(WaitReady()) << again.Stderr();
  ASSERT_TRUE(WaitUntil([&] { return Download(port_, url(), sum_).status == 302; }, 30s));
  ASSERT_EQ(gets_.load(), 1);

  auto reply = SendCommand(tree_->agentToPlugin, "/reload");
  ASSERT_TRUE(reply.ok());
  EXPECT_NE(reply->find("RELOADED"), std::string::npos);
  ASSERT_TRUE(core_.WaitForLogLine("Config reloaded. new client context started", 20s));
  // A stored "Downloading" record read back over the finished one would
  // have the package fetched again. (The new server starts on its own task.)
  ASSERT_TRUE(WaitUntil([&] { return Download(port_, url(), sum_).status != 0; }, 10s));
  EXPECT_EQ(Download(port_, url(), sum_).status, 302);
  std::this_thread::sleep_for(500ms);  // give a wrongful resume time to show
  EXPECT_EQ(gets_.load(), 1);
}

}  // namespace
}  // namespace fenwary::e2e
