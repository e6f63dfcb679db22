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
#include "tests/e2e/e2e_http.h"
#include "tests/support/http_server.h"

namespace fenwary::e2e {
namespace {

namespace fs = std::filesystem;
using testsupport::HttpReply;
using testsupport::HttpRequest;
using testsupport::HttpServer;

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
  const std::string file = r.Location().substr(std::string("/file").size());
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
  EXPECT_EQ(Http(port_, "GET", r.Location(), {{"endpointID", "e1"}}).body, content_);
  EXPECT_EQ(Gets(), 2u);
}

}  // namespace
}  // namespace fenwary::e2e
