// Ranged and resumed transfers end to end: the real gateway, real download
// clients (curl, wget, aria2c) against its file route, and an in-test
// upstream on 127.0.0.1.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "tests/e2e/e2e_http.h"

namespace fenwary::e2e {
namespace {

void WriteBytes(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

class RangeE2ETest : public GatewayTest {
 protected:
  void Start(nlohmann::ordered_json overrides = nlohmann::ordered_json::object()) {
    overrides["maxConcurrentRequests"] = 100000;
    overrides["downloadRetry"] = 2;
    overrides["downloadRetryDelayInSeconds"] = 1;
    WriteConfig(overrides);
    auto& gw = StartGateway();
    ASSERT_TRUE(WaitReady()) << gw.Stderr();
    ASSERT_TRUE(Eventually([&] { return Curl({"-o", "/dev/null", "-w", "%{http_code}", Base() + "/health"}).out == "200"; },
                          20s));
  }

  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  Ran Curl(std::vector<std::string> args, Millis timeout = 60s) {
    args.insert(args.begin(), {"curl", "-sS", "--noproxy", "*", "--max-time", "60"});
    return RunProgram(args, tree_->root, timeout);
  }

  // Has the gateway download `content` from the origin as a SHA256 package
  // and returns the full URL of its file.
  std::string Package(const std::string& name, const std::string& content) {
    origin_.Put("/pkgs/" + name, content);
    const std::string sum = Sha256(content);
    std::string location;
    Eventually(
        [&] {
          Ran r = Curl({"-o", "/dev/null", "-w", "%{http_code} %{redirect_url}", "-H", "url: " + origin_.URL("/pkgs/" + name),
                        "-H", "checksumType: SHA256", "-H", "checksumValue: " + sum, "-H", "endpointID: e1", "-H",
                        "hostName: h1", Base() + "/download/"});
          if (r.out.rfind("302 ", 0) != 0) return false;
          location = r.out.substr(4);
          return true;
        },
        30s);
    EXPECT_FALSE(location.empty()) << "package " << name << " was not downloaded";
    return location;
  }

  std::string Work(const std::string& name) const { return tree_->root + "/" + name; }

  Upstream origin_;
};

TEST_F(RangeE2ETest, CurlAndWgetResumeACutTransferToTheExactBytes) {
  const std::string content = Content(6 << 20, 1);
  Start();
  const std::string url = Package("tool.bin", content);
  ASSERT_FALSE(url.empty());

  // What a transfer cut at 60 % leaves behind.
  const std::string cut = content.substr(0, content.size() * 6 / 10);
  WriteBytes(Work("curl.bin"), cut);
  Ran curl = Curl({"-C", "-", "-o", Work("curl.bin"), "-D", Work("curl.head"), url});
  ASSERT_EQ(curl.status, 0) << curl.err;
  EXPECT_TRUE(ReadFile(Work("curl.bin")) == content);
  const std::string head = ReadFile(Work("curl.head"));
  EXPECT_NE(head.find("HTTP/1.1 206 Partial Content"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Range: bytes " + std::to_string(cut.size()) + "-" +
                      std::to_string(content.size() - 1) + "/" + std::to_string(content.size())),
            std::string::npos)
      << head;
  // The tag names the package by its checksum.
  EXPECT_NE(head.find("ETag: \"SHA256-" + Sha256(content) + "\""), std::string::npos) << head;

  ASSERT_EQ(::mkdir(Work("wget").c_str(), 0755), 0);
  WriteBytes(Work("wget/tool.bin"), cut);
  Ran wget = RunProgram({"wget", "--no-config", "--no-proxy", "-q", "-S", "-c", "-P", Work("wget"), url}, tree_->root);
  ASSERT_EQ(wget.status, 0) << wget.err;
  EXPECT_TRUE(ReadFile(Work("wget/tool.bin")) == content);
  EXPECT_NE(wget.err.find("206 Partial Content"), std::string::npos) << wget.err;

  // A complete file asks for nothing more.
  Ran again = Curl({"-C", "-", "-o", Work("curl.bin"), "-w", "%{http_code}", url});
  EXPECT_EQ(again.out, "416");
  EXPECT_TRUE(ReadFile(Work("curl.bin")) == content);
}

TEST_F(RangeE2ETest, Aria2FetchesWithFourRangedConnections) {
  const std::string content = Content(8 << 20, 2);
  Start();
  const std::string url = Package("multi.bin", content);
  ASSERT_FALSE(url.empty());

  // The rate limit keeps the first connection from taking the whole file
  // before the others have their replies.
  Ran aria = RunProgram({"aria2c", "-x4", "-s4", "-k1M", "--no-conf", "--no-proxy=127.0.0.1",
                         "--file-allocation=none", "--allow-overwrite=true", "--max-overall-download-limit=4M",
                         "--log=" + Work("aria2.log"), "--log-level=info", "-d", tree_->root, "-o", "aria.bin", url},
                        tree_->root, 120s);
  ASSERT_EQ(aria.status, 0) << aria.out << aria.err;
  EXPECT_TRUE(ReadFile(Work("aria.bin")) == content);

  // aria2c learns the size from a plain first request; the other
  // connections each ask for their own parts (more than one each when a
  // busy machine makes it rebalance) and get them.
  const std::string log = ReadFile(Work("aria2.log"));
  std::set<std::string> connections, starts;
  size_t ranged = 0;
  const std::string marker = " - Requesting:\n";
  for (size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
    const size_t cuid = log.rfind("CUID#", at);
    connections.insert(log.substr(cuid, at - cuid));
    const std::string block = log.substr(at, log.find("\n\n", at) - at);
    const size_t range = block.find("\nRange: bytes=");
    if (range == std::string::npos) continue;
    ++ranged;
    starts.insert(block.substr(range + 15, block.find('-', range + 15) - range - 15));
  }
  EXPECT_GE(connections.size(), 4u) << log;
  EXPECT_GE(starts.size(), 3u) << log;
  // A request aria2c gave up on when its part was done shows no reply.
  const size_t partial = Count(log, "Response received:\nHTTP/1.1 206 Partial Content");
  EXPECT_GE(partial, 3u) << log;
  EXPECT_LE(partial, ranged) << log;
  EXPECT_EQ(Count(log, "Response received:\nHTTP/1.1 200 OK"), 1u) << log;
  EXPECT_EQ(Count(log, "Response received:\nHTTP/1.1 "), partial + 1) << log;
}

TEST_F(RangeE2ETest, WithRangesSwitchedOffARangeGetsTheWholeFile) {
  const std::string content = Content(1 << 20, 3);
  Start({{"enableRangeRequests", false}});
  const std::string url = Package("plain.bin", content);
  ASSERT_FALSE(url.empty());

  Ran r = Curl({"-r", "0-9", "-o", Work("plain.bin"), "-D", Work("plain.head"), url});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(ReadFile(Work("plain.bin")) == content);
  const std::string head = ReadFile(Work("plain.head"));
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
  for (const char* absent : {"Accept-Ranges", "ETag", "Last-Modified", "Content-Range"}) {
    EXPECT_EQ(head.find(absent), std::string::npos) << absent << "\n" << head;
  }
}

}  // namespace
}  // namespace fenwary::e2e
