// Scrubbing end to end: a package spoiled on disk is found by a pass of the
// running gateway, removed, reported, and downloaded again on request.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "common/checksum/checksum.h"
#include "tests/e2e/e2e_fixture.h"
#include "tests/support/http_server.h"

namespace fenwary::e2e {
namespace {

namespace fs = std::filesystem;
using testsupport::HttpReply;
using testsupport::HttpRequest;
using testsupport::HttpServer;

struct Reply {
  int status = 0;
  std::string head;
  std::string body;
};

// One request on its own connection, read until the server closes.
Reply Http(int port, const std::string& path, const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  Reply out;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return out;
  }
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  req += "\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string raw;
  char buf[65536];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, static_cast<size_t>(n));
  ::close(fd);
  const size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos || raw.size() < 12) return out;
  out.status = std::atoi(raw.substr(9, 3).c_str());
  out.head = raw.substr(0, end);
  out.body = raw.substr(end + 4);
  return out;
}

std::string SHA256Hex(const std::string& text) {
  return checksum::CalculateText(*checksum::GetService(checksum::SHA256()).value(), text).value();
}

class ScrubE2ETest : public GatewayTest {
 protected:
  Reply Ask() {
    return Http(port_, "/download/",
                {{"url", up_.URL("/tool.zip")},
                 {"checksumType", "SHA256"},
                 {"checksumValue", SHA256Hex(content_)},
                 {"endpointID", "e1"},
                 {"hostName", "h1"}});
  }
  std::string Location(const Reply& r) {
    const size_t at = r.head.find("Location: ");
    if (at == std::string::npos) return "";
    return r.head.substr(at + 10, r.head.find("\r\n", at) - at - 10);
  }
  size_t Gets() {
    size_t n = 0;
    for (const auto& r : up_.Requests()) n += r.method == "GET";
    return n;
  }

  const std::string content_ = std::string(200000, 'p') + "end";
  HttpServer up_{[this](const HttpRequest& r) {
    if (r.Path() != "/tool.zip") return HttpReply::Text(404, "missing");
    return HttpReply::Text(200, content_);
  }};
};

TEST_F(ScrubE2ETest, ASpoiledPackageIsRemovedReportedAndDownloadedAgain) {
  WriteConfig({{"scrubIntervalInHours", 0.001}, {"downloadRetryDelayInSeconds", 1}, {"dBSyncTimeInSeconds", 1},
               {"maxConcurrentRequests", 100000}});
  auto& gw = StartGateway();
  ASSERT_TRUE(WaitReady()) << gw.Stderr();
  Reply r;
  ASSERT_TRUE(Eventually([&] { return (r = Ask()).status == 302; }, 30s)) << r.status;
  const std::string file = Location(r).substr(std::string("/file").size());
  ASSERT_EQ(ReadFile(file), content_);
  // Intact: passes come and go without touching it.
  ASSERT_TRUE(core_.WaitForLogLine("scrub pass done: 1 checked, 0 corrupted", 20s)) << core_.LogText();
  EXPECT_EQ(Gets(), 1u);

  {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(1000);
    f.put('X');
  }
  ASSERT_TRUE(core_.WaitForReport("PackageCorrupted", 20s)) << core_.LogText();
  EXPECT_TRUE(core_.WaitForReport("package at " + file + " no longer matches", 1s));
  EXPECT_FALSE(fs::exists(file));

  // The next request downloads it again and serves the right bytes.
  EXPECT_EQ(Ask().status, 404);
  ASSERT_TRUE(Eventually([&] { return (r = Ask()).status == 302; }, 30s)) << r.status;
  EXPECT_EQ(Http(port_, Location(r), {{"endpointID", "e1"}}).body, content_);
  EXPECT_EQ(Gets(), 2u);
}

}  // namespace
}  // namespace fenwary::e2e
