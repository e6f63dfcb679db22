// The agent core's logger socket as the real binary uses it: an agent core
// that stops reading costs log lines but never service, one that goes away
// leaves the lines in the gateway's own log file, and no request can break
// a log line.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/e2e/e2e_http.h"

namespace fenwary::e2e {
namespace {

using Clock = std::chrono::steady_clock;

class LoggerSocketTest : public GatewayTest {
 protected:
  void Start() {
    WriteConfig({{"maxConcurrentRequests", 100000}});
    auto& gw = StartGateway();
    ASSERT_TRUE(WaitReady()) << gw.Stderr();
    ASSERT_TRUE(Eventually([&] { return Http(port_, "GET", "/health", {}, 10s).status == 200; }, 20s));
  }
  // A "/download/" request refused for its checksum type, after the gateway
  // has logged it with its URL.
  Reply AskRefused(const std::string& url) {
    return Http(port_, "GET", "/download/",
                {{"url", url}, {"endpointID", "e1"}, {"hostName", "h1"}, {"checksumType", "bogus"},
                 {"checksumValue", "ab"}},
                10s);
  }
};

TEST_F(LoggerSocketTest, AnAgentCoreThatStopsReadingStopsNeitherRequestsNorAReload) {
  Start();
  core_.HoldLogLines(true);
  // Each request logs a line of some 32 KiB: 640 of them are well past what
  // the gateway holds back (8 MiB) and what the socket buffers.
  const std::string url = "http://127.0.0.1:1/" + std::string(32 * 1024, 'u');
  for (int i = 0; i < 640; ++i) ASSERT_EQ(AskRefused(url).status, 412) << "request " << i;

  const auto before = Clock::now();
  auto reply = SendCommand(tree_->agentToPlugin, "/reload", 20s);
  const auto took = Clock::now() - before;
  ASSERT_TRUE(reply.ok()) << reply.error().Text();
  EXPECT_NE(reply->find("RELOADED"), std::string::npos) << *reply;
  EXPECT_LT(took, 5s);

  core_.HoldLogLines(false);
  EXPECT_TRUE(core_.WaitForLogLine("log lines were dropped while the logger socket took no bytes", 20s));
  EXPECT_TRUE(core_.WaitForLogLine("send response after reload", 20s));
  ASSERT_EQ(AskRefused("http://127.0.0.1:1/after-the-stall").status, 412);
  EXPECT_TRUE(core_.WaitForLogLine("url: http://127.0.0.1:1/after-the-stall", 10s));
}

TEST_F(LoggerSocketTest, LinesGoToTheLogFileOnceTheAgentCoreIsGone) {
  Start();
  core_.Stop();
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(AskRefused("http://127.0.0.1:1/gone-" + std::to_string(i)).status, 412);
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(tree_->WaitForLogFile("url: http://127.0.0.1:1/gone-" + std::to_string(i), 10s)) << i;
  }
}

TEST_F(LoggerSocketTest, LineBreaksFromARequestStayInsideTheirLine) {
  Start();
  const std::string planted = "2025/01/31 09:05:03.004200 host GATEWAY-PLUGIN GATEWAY-PLUGIN x/y:1: INFO   planted";
  std::string encoded;
  for (char c : planted) encoded += c == ' ' ? std::string("%20") : std::string(1, c);
  ASSERT_EQ(Http(port_, "GET", "/file/x%0d%0a" + encoded, {{"endpointID", "e1"}}, 10s).status, 400);
  ASSERT_TRUE(core_.WaitForLogLine("Blocking the access.", 10s));
  for (const auto& line : core_.LogLines()) EXPECT_NE(line.rfind("2025/01/31 09:05:03.004200 host", 0), 0u) << line;
  EXPECT_NE(core_.LogText().find("x\\r\\n" + planted), std::string::npos) << core_.LogText();
}

}  // namespace
}  // namespace fenwary::e2e
