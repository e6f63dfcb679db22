// Upstream transfers cut in the middle and taken up again: the real gateway,
// an in-test upstream on 127.0.0.1 that resets its first transfer, the fake
// agent core.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include "tests/e2e/e2e_http.h"

namespace fenwary::e2e {
namespace {

using testsupport::BodyWriter;
using testsupport::HttpReply;
using testsupport::HttpRequest;
using testsupport::HttpServer;

constexpr size_t kSize = 32 << 20;
constexpr size_t kCut = kSize * 6 / 10;

// A package upstream whose first GET is reset after 60 % of the body.
// Later GETs get the rest with 206 when `honourRange` and the request's
// If-Range names the current tag, otherwise the whole body with 200.
class CuttingUpstream {
 public:
  explicit CuttingUpstream(bool honourRange, bool holdFirst = false)
      : content_(Content(kSize, 7)),
        honourRange_(honourRange),
        holdFirst_(holdFirst),
        srv_([this](const HttpRequest& r) { return Serve(r); }) {}
  // Ends the hold of a first transfer.
  void Release() { released_ = true; }

  const std::string& content() const { return content_; }
  std::string URL() const { return srv_.URL("/pkgs/big.pkg"); }
  int64_t BodyBytesSent() const { return sent_.load(); }
  std::vector<HttpRequest> Gets() const {
    std::vector<HttpRequest> out;
    for (auto& r : srv_.Requests()) {
      if (r.method == "GET") out.push_back(r);
    }
    return out;
  }

 private:
  HttpReply Serve(const HttpRequest& r) {
    if (r.Path() != "/pkgs/big.pkg") return HttpReply::Text(404, "no such file");
    if (r.method == "HEAD") return HttpReply::Text(200, content_).Header("ETag", "\"v1\"");
    const bool first = gets_.fetch_add(1) == 0;
    size_t from = 0;
    HttpReply reply;
    reply.headers = {{"ETag", "\"v1\""}, {"Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT"}};
    const std::string range = r.Header("Range");
    if (!first && honourRange_ && range.rfind("bytes=", 0) == 0 && r.Header("If-Range") == "\"v1\"") {
      from = std::stoull(range.substr(6));
      reply.status = 206;
      reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(from) + "-" +
                                                      std::to_string(kSize - 1) + "/" + std::to_string(kSize));
    }
    const size_t stop = first ? kCut : kSize;
    reply.contentLength = static_cast<int64_t>(kSize - from);
    reply.resetWhenCut = true;
    reply.stream = [this, from, stop, first](BodyWriter& w) {
      for (size_t off = from; off < stop; off += 1 << 20) {
        const size_t n = std::min<size_t>(1 << 20, stop - off);
        if (!w.Write(std::string_view(content_).substr(off, n))) return;
        sent_ += static_cast<int64_t>(n);
      }
      // Bounded: the server's stop ends the pause too.
      for (int i = 0; first && holdFirst_ && !released_ && i < 6000; ++i) {
        if (!w.Pause(std::chrono::milliseconds(10))) return;
      }
    };
    return reply;
  }

  const std::string content_;
  const bool honourRange_;
  const bool holdFirst_;
  std::atomic<bool> released_{false};
  std::atomic<int> gets_{0};
  std::atomic<int64_t> sent_{0};
  HttpServer srv_;
};

class ResumeE2ETest : public GatewayTest {
 protected:
  void Start(CuttingUpstream& up, nlohmann::ordered_json overrides = nlohmann::ordered_json::object()) {
    overrides["downloadRetry"] = 3;
    overrides["downloadRetryDelayInSeconds"] = 1;
    overrides["maxConcurrentRequests"] = 100000;
    WriteConfig(overrides);
    auto& gw = StartGateway();
    ASSERT_TRUE(WaitReady()) << gw.Stderr();
    ASSERT_TRUE(Eventually([&] { return Http(port_, "GET", "/health").status == 200; }, 20s));
    url_ = up.URL();
    sum_ = Sha256(up.content());
  }

  Reply Ask() {
    return AskDownload(port_, url_, sum_);
  }

  // Asks until the package is here; its bytes as served ("" when it never came).
  std::string Fetch() {
    std::string location;
    Eventually(
        [&] {
          Reply r = Ask();
          if (r.status != 302 || r.Location().empty()) return false;
          location = r.Location();
          return true;
        },
        60s);
    if (location.empty()) return "";
    return Http(port_, "GET", location).body;
  }

  // Files left in the package folder besides the package itself.
  std::vector<std::string> Leftovers() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(tree_->download + "/SHA256/" + sum_, ec)) {
      if (e.path().filename() != "big.pkg") out.push_back(e.path().filename().string());
    }
    return out;
  }

  int64_t PartialBytes() {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(tree_->download + "/SHA256/" + sum_, ec)) {
      const std::string name = e.path().filename().string();
      if (name.rfind(".partial-", 0) == 0 && name.find('.', 1) == std::string::npos) {
        return static_cast<int64_t>(std::filesystem::file_size(e.path(), ec));
      }
    }
    return 0;
  }

  std::string url_, sum_;
};

TEST_F(ResumeE2ETest, ResetTransferIsTakenUpWhereItStopped) {
  CuttingUpstream up(/*honourRange=*/true);
  Start(up);
  EXPECT_EQ(Ask().status, 404);
  const std::string got = Fetch();
  ASSERT_EQ(got.size(), kSize);
  EXPECT_TRUE(got == up.content());

  const auto gets = up.Gets();
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_FALSE(gets[0].HasHeader("Range"));
  // The second attempt carries on from the bytes it already had (what was
  // still in flight at the reset is lost).
  const std::string range = gets[1].Header("Range");
  ASSERT_EQ(range.rfind("bytes=", 0), 0u) << range;
  const int64_t from = std::stoll(range.substr(6));
  EXPECT_GT(from, 0);
  EXPECT_LE(from, static_cast<int64_t>(kCut));
  EXPECT_EQ(range, "bytes=" + std::to_string(from) + "-");
  EXPECT_EQ(gets[1].Header("If-Range"), "\"v1\"");
  EXPECT_LT(up.BodyBytesSent(), static_cast<int64_t>(kSize * 3 / 2));
  EXPECT_TRUE(Leftovers().empty());
  EXPECT_TRUE(core_.WaitForLogLine("upstream bytes received for checksum " + sum_ + ": " + std::to_string(kSize), 10s));
}

TEST_F(ResumeE2ETest, TransferCutByTheEndOfTheProcessIsTakenUpAfterTheRestart) {
  CuttingUpstream up(/*honourRange=*/true, /*holdFirst=*/true);
  Start(up, {{"dBSyncTimeInSeconds", 1}});
  EXPECT_EQ(Ask().status, 404);
  // The first transfer has its 60 % on disk and the "Downloading" record
  // is stored when the process is killed.
  ASSERT_TRUE(Eventually([&] { return PartialBytes() >= static_cast<int64_t>(kCut); }, 30s)) << PartialBytes();
  ASSERT_TRUE(WaitPersisted());
  gw_->Signal(SIGKILL);
  ASSERT_TRUE(gw_->WaitExit(20s).has_value());
  up.Release();

  auto& again = StartGateway();
  ASSERT_TRUE(WaitReady()) << again.Stderr();
  const std::string got = Fetch();
  ASSERT_EQ(got.size(), kSize);
  EXPECT_TRUE(got == up.content());
  const auto gets = up.Gets();
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_EQ(gets[1].Header("Range"), "bytes=" + std::to_string(kCut) + "-");
  EXPECT_LT(up.BodyBytesSent(), static_cast<int64_t>(kSize * 3 / 2));
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(ResumeE2ETest, UpstreamThatIgnoresRangesIsFetchedAgainFromZero) {
  CuttingUpstream up(/*honourRange=*/false);
  Start(up);
  const std::string got = Fetch();
  ASSERT_EQ(got.size(), kSize);
  EXPECT_TRUE(got == up.content());

  const auto gets = up.Gets();
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_TRUE(gets[1].HasHeader("Range"));  // asked, and got the whole body
  EXPECT_EQ(up.BodyBytesSent(), static_cast<int64_t>(kCut + kSize));
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(ResumeE2ETest, WithRangesSwitchedOffTheRetryAsksForTheWholeBody) {
  CuttingUpstream up(/*honourRange=*/true);
  Start(up, {{"enableRangeRequests", false}});
  const std::string got = Fetch();
  ASSERT_EQ(got.size(), kSize);
  EXPECT_TRUE(got == up.content());
  const auto gets = up.Gets();
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_FALSE(gets[1].HasHeader("Range"));
  EXPECT_FALSE(gets[1].HasHeader("If-Range"));
}

}  // namespace
}  // namespace fenwary::e2e
