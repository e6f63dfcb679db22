// Scrubbing end to end: a package spoiled on disk is found by a pass of the
// running gateway, also while it is being served, removed, reported, and
// downloaded again on request; the time of the last pass outlives reloads
// and restarts.
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <map>

#include "common/checksum/checksum.h"
#include "tests/e2e/e2e_fixture.h"
#include "tests/e2e/e2e_http.h"
#include "tests/support/http_server.h"
#include "tests/support/loopback.h"

namespace fenwary::e2e {
namespace {

namespace fs = std::filesystem;
using testsupport::HttpReply;
using testsupport::HttpRequest;
using testsupport::HttpServer;

// A GET of `target` whose reader takes the head and then stops reading, so
// the transfer stays under way until Finish.
class StalledTransfer {
 public:
  StalledTransfer(int port, const std::string& target) {
    fd_ = testsupport::ConnectLoopback(port, 10s, 4096);
    if (fd_ < 0) return;
    const std::string req = "GET " + target + " HTTP/1.1\r\nHost: gw\r\nendpointID: e1\r\nConnection: close\r\n\r\n";
    if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return;
    while (got_.find("\r\n\r\n") == std::string::npos && readSome()) {
    }
  }
  ~StalledTransfer() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Started() const { return got_.rfind("HTTP/1.1 200", 0) == 0 && got_.find("\r\n\r\n") != std::string::npos; }
  // Reads to the end; the body's length.
  size_t Finish() {
    while (readSome()) {
    }
    const size_t head = got_.find("\r\n\r\n");
    return head == std::string::npos ? 0 : got_.size() - head - 4;
  }

 private:
  bool readSome() {
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got_.append(buf, static_cast<size_t>(n));
    return true;
  }
  int fd_ = -1;
  std::string got_;
};

class ScrubE2ETest : public GatewayTest {
 protected:
  Reply Ask() {
    return Http(port_, "GET", "/download/",
                {{"url", up_.URL("/tool.zip")},
                 {"checksumType", "SHA256"},
                 {"checksumValue", Sha256(content_)},
                 {"endpointID", "e1"},
                 {"hostName", "h1"}});
  }
  size_t Gets() {
    size_t n = 0;
    for (const auto& r : up_.Requests()) n += r.method == "GET";
    return n;
  }
  std::string LastPassFile() const { return tree_->db + "/scrub_last_pass"; }
  // Makes the kept last pass two hours old: a pass is due at once.
  void Backdate() const { tree_->WriteFile(LastPassFile(), std::to_string(std::time(nullptr) - 7200) + "\n"); }
  size_t Passes(const std::string& what) { return Count(core_.LogText(), "scrub pass done: " + what); }
  bool Reload() {
    const size_t before = Count(core_.LogText(), "Config reloaded. new client context started");
    auto reply = SendCommand(tree_->agentToPlugin, "/reload");
    if (!reply.ok() || reply->find("RELOADED") == std::string::npos) return false;
    return Eventually(
        [&] { return Count(core_.LogText(), "Config reloaded. new client context started") > before; }, 20s);
  }

  // Larger than what the sockets between a stalled reader and the gateway
  // hold, so its transfer stays under way.
  const std::string content_ = Content(12 << 20, 3);
  HttpServer up_{[this](const HttpRequest& r) {
    if (r.Path() != "/tool.zip") return HttpReply::Text(404, "missing");
    return HttpReply::Text(200, content_);
  }};
};

TEST_F(ScrubE2ETest, ASpoiledPackageIsFoundWhileServedRemovedAndDownloadedAgain) {
  // Passes are an hour apart: every pass here is one the kept time made due.
  WriteConfig({{"scrubIntervalInHours", 1}, {"downloadRetryDelayInSeconds", 1}, {"dBSyncTimeInSeconds", 1},
               {"maxConcurrentRequests", 100000}});
  const std::time_t started = std::time(nullptr);
  auto& gw = StartGateway();
  ASSERT_TRUE(WaitReady()) << gw.Stderr();
  Reply r;
  ASSERT_TRUE(Eventually([&] { return (r = Ask()).status == 302; }, 30s)) << r.status;
  const std::string file = r.Location().substr(std::string("/file").size());
  ASSERT_EQ(ReadFile(file), content_);
  // Without a kept time the count starts with the first start.
  ASSERT_TRUE(Eventually([&] { return fs::exists(LastPassFile()); }, 10s));
  EXPECT_GE(std::stoll(ReadFile(LastPassFile())), started);

  // A reload takes the kept time up; an intact copy is left alone.
  Backdate();
  ASSERT_TRUE(Reload());
  ASSERT_TRUE(core_.WaitForLogLine("scrub pass done: 1 checked, 0 corrupted", 20s)) << core_.LogText();
  ASSERT_TRUE(Eventually([&] { return std::stoll(ReadFile(LastPassFile())) >= started; }, 10s));
  EXPECT_EQ(Gets(), 1u);

  // Served all the while, and spoiled: found all the same.
  StalledTransfer transfer(port_, r.Location());
  ASSERT_TRUE(transfer.Started());
  {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(content_.size() - 1000));
    f.put('X');
  }
  Backdate();
  ASSERT_TRUE(Reload());
  ASSERT_TRUE(core_.WaitForReport("PackageCorrupted", 20s)) << core_.LogText();
  EXPECT_TRUE(core_.WaitForReport("package at " + file + " no longer matches", 1s));
  EXPECT_TRUE(core_.WaitForReport("(transfers under way finish from the removed copy)", 1s));
  EXPECT_FALSE(fs::exists(file));
  // Served no more; the transfer under way ends with the bytes it had.
  EXPECT_EQ(Http(port_, "GET", r.Location(), {{"endpointID", "e1"}}).status, 404);
  EXPECT_EQ(transfer.Finish(), content_.size());

  // The next request downloads it again and serves the right bytes.
  EXPECT_EQ(Ask().status, 404);
  ASSERT_TRUE(Eventually([&] { return (r = Ask()).status == 302; }, 30s)) << r.status;
  EXPECT_EQ(Http(port_, "GET", r.Location(), {{"endpointID", "e1"}}).body, content_);
  EXPECT_EQ(Gets(), 2u);

  // A restart takes the kept time up as well.
  const size_t before = Passes("1 checked, 0 corrupted");
  ASSERT_EQ(Interrupt(), 0);
  Backdate();
  auto& again = StartGateway();
  ASSERT_TRUE(WaitReady()) << again.Stderr();
  EXPECT_TRUE(Eventually([&] { return Passes("1 checked, 0 corrupted") > before; }, 20s)) << core_.LogText();
}

}  // namespace
}  // namespace fenwary::e2e
