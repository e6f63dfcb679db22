// The client against an in-test gateway on 127.0.0.1 whose replies each test
// scripts: polling, final statuses, resume, verification, fallback.
#include "tools/fenwary-fetch/fetch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "tests/support/http_server.h"
#include "tests/support/loopback.h"

namespace fenwary::fetch {
namespace {

using namespace std::chrono_literals;
using testsupport::BodyWriter;
using testsupport::HttpReply;
using testsupport::HttpRequest;
using testsupport::HttpServer;
using testsupport::TempDir;

std::string Content(size_t n, int seed) { return testsupport::PseudoRandomBytes(n, static_cast<uint32_t>(seed)); }

std::string Sha256(const std::string& data) {
  auto h = checksum::NewHasher(checksum::SHA256());
  (void)h.value()->Update(data);
  return h.value()->Sum().value();
}

std::string Json(const std::string& status, int code, const std::string& message) {
  return "{\"status\":\"" + status + "\",\"code\":" + std::to_string(code) + ",\"message\":\"" + message + "\"}\n";
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Serves `content` from `offset` on; with `cutAt` >= 0 the body stops there
// although the length promised more.
HttpReply Body(const std::string& content, int64_t offset, int64_t cutAt = -1) {
  HttpReply r;
  r.status = offset > 0 ? 206 : 200;
  if (offset > 0) {
    r.Header("Content-Range", "bytes " + std::to_string(offset) + "-" + std::to_string(content.size() - 1) + "/" +
                                  std::to_string(content.size()));
  }
  r.contentLength = static_cast<int64_t>(content.size()) - offset;
  const std::string part = content.substr(static_cast<size_t>(offset),
                                          cutAt < 0 ? std::string::npos : static_cast<size_t>(cutAt - offset));
  r.stream = [part](BodyWriter& w) { w.Write(part); };
  r.closeConnection = cutAt >= 0;
  return r;
}

int64_t RangeStart(const HttpRequest& r) {
  const std::string range = r.Header("Range");
  if (range.rfind("bytes=", 0) != 0) return 0;
  return std::atoll(range.c_str() + 6);
}

// A stand-in for the gateway: "/download/" answers from `ask` (404 until
// told otherwise), "/file/pkg.bin" serves `content`, with ranges when
// `ranges` is set.
class FakeGateway {
 public:
  FakeGateway()
      : srv_([this](const HttpRequest& r) { return Serve(r); }) {}

  std::function<HttpReply(int n)> ask = [](int) {
    return HttpReply::Text(404, Json("Downloading", 404, "package is being downloaded"));
  };
  std::string content;
  bool ranges = true;
  int64_t cutAt = -1;    // cut the next file body at this offset
  int fileGone = 0;      // answer this many file requests with 404

  std::string URL(const std::string& path = "") const { return srv_.URL(path); }
  std::vector<HttpRequest> Requests(const std::string& path) const {
    std::vector<HttpRequest> out;
    for (auto& r : srv_.Requests()) {
      if (r.Path() == path) out.push_back(r);
    }
    return out;
  }
  HttpServer& server() { return srv_; }

 private:
  HttpReply Serve(const HttpRequest& r) {
    std::lock_guard<std::mutex> l(mu_);
    if (r.Path() == "/download/") return ask(asks_++);
    if (r.Path() == "/file/dl/pkg.bin") {
      if (fileGone > 0) {
        --fileGone;
        return HttpReply::Text(404, Json("DoesNotExists", 404, "package pkg.bin does not exist"));
      }
      const int64_t from = ranges ? RangeStart(r) : 0;
      if (from >= static_cast<int64_t>(content.size()) && from > 0) return HttpReply::Text(416, "");
      HttpReply b = Body(content, from, std::exchange(cutAt, -1));
      if (ranges) b.Header("Accept-Ranges", "bytes");
      return b;
    }
    return HttpReply::Text(501, "");
  }

  std::mutex mu_;
  int asks_ = 0;
  HttpServer srv_;
};

HttpReply RedirectAfter(int n, int polls) {
  if (n < polls) return HttpReply::Text(404, Json(n == 0 ? "DoesNotExists" : "Downloading", 404, "package is being downloaded"));
  return HttpReply::Redirect("/file/dl/pkg.bin");
}

class FetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gw.content = Content(300000, 1);
    o.gateway = "http://127.0.0.1:" + std::to_string(gw.server().Port());
    o.url = "http://upstream.invalid/pkgs/pkg.bin";
    o.output = dir.path() + "/pkg.bin";
    o.type = checksum::SHA256();
    o.checksum = Sha256(gw.content);
    o.endpointId = "e1";
    o.hostName = "h1";
    o.pollFirst = 5ms;
    o.pollMax = 20ms;
    o.timeout = 20s;
  }
  Outcome Run() {
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    Outcome out;
    {
      Feedback fb(FeedbackMode::kPlain, f, 80);
      out = Fetch(o, fb, &interrupted);
    }
    std::fclose(f);
    said.assign(buf, len);
    std::free(buf);
    return out;
  }
  std::string Part() const { return o.output + ".part"; }
  void WritePart(const std::string& bytes) {
    std::ofstream(Part(), std::ios::binary) << bytes;
  }

  FakeGateway gw;
  TempDir dir;
  Options o;
  std::atomic<bool> interrupted{false};
  std::string said;  // everything the feedback wrote
};

TEST_F(FetchTest, PollsWhileTheGatewayDownloadsThenWritesTheVerifiedFile) {
  gw.ask = [](int n) { return RedirectAfter(n, 3); };
  o.force = true;
  const Outcome out = Run();
  ASSERT_EQ(out.status, ExitStatus::kDone) << out.message;
  EXPECT_TRUE(ReadAll(o.output) == gw.content);
  EXPECT_FALSE(std::filesystem::exists(Part()));

  const auto asks = gw.Requests("/download/");
  ASSERT_EQ(asks.size(), 4u);
  for (size_t i = 0; i < asks.size(); ++i) {
    EXPECT_EQ(asks[i].Header("url"), o.url);
    EXPECT_EQ(asks[i].Header("checksumType"), "SHA256");
    EXPECT_EQ(asks[i].Header("checksumValue"), o.checksum);
    EXPECT_EQ(asks[i].Header("endpointID"), "e1");
    EXPECT_EQ(asks[i].Header("hostName"), "h1");
    // Forced once: later polls must not start yet another download.
    EXPECT_EQ(asks[i].HasHeader("forceDownload"), i == 0) << i;
  }
  const auto files = gw.Requests("/file/dl/pkg.bin");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].Header("endpointID"), "e1");
  EXPECT_FALSE(files[0].HasHeader("Range"));
  EXPECT_NE(said.find("waiting for the gateway to download pkg.bin\n"), std::string::npos) << said;
  EXPECT_NE(said.find("saved " + o.output + " (300000 bytes, SHA256 verified)"), std::string::npos) << said;
}

TEST_F(FetchTest, FinalAnswersOfTheGatewayEndTheRunWithTheirStatus) {
  struct {
    const char* name;
    int status;
    std::string body;
    ExitStatus want;
    std::string message;
  } cases[] = {
      {"blacklisted", 422, Json("Blacklisted", 422, "package is black listed"), ExitStatus::kBlacklisted,
       "the gateway has blacklisted http://upstream.invalid/pkgs/pkg.bin: package is black listed (--force asks it to try again)"},
      {"refused", 412, Json("DoesNotExists", 412, "invalid parameter passed in request header url: u endpointID:  hostName: h "),
       ExitStatus::kRefused,
       "the gateway refused the request: invalid parameter passed in request header url: u endpointID:  hostName: h "},
      {"bad flag", 400, Json("InvalidForceDownload", 400, "Failed to convert forceDownload flag"), ExitStatus::kRefused,
       "the gateway refused the request: Failed to convert forceDownload flag"},
      {"too large", 500, Json("DownloadSizeTooLarge", 500, "download package size is 2MB, MaxAllowed size is 1MB"),
       ExitStatus::kGatewayError, "the gateway failed: download package size is 2MB, MaxAllowed size is 1MB"},
      {"not json", 503, "busy\n", ExitStatus::kGatewayError, "unexpected reply from the gateway: HTTP 503: busy"},
      {"terminal escapes", 500, "{\"message\":\"\\u001b[2Jgone\"}", ExitStatus::kGatewayError,
       "the gateway failed: \\x1b[2Jgone"},
  };
  for (const auto& c : cases) {
    gw.ask = [&](int) { return HttpReply::Text(c.status, c.body); };
    const Outcome out = Run();
    EXPECT_EQ(out.status, c.want) << c.name;
    EXPECT_EQ(out.message, c.message) << c.name;
    EXPECT_FALSE(std::filesystem::exists(o.output)) << c.name;
  }
}

TEST_F(FetchTest, WaitEndsAtTheTimeOut) {
  o.timeout = 300ms;
  const auto start = std::chrono::steady_clock::now();
  const Outcome out = Run();
  EXPECT_EQ(out.status, ExitStatus::kTimedOut) << out.message;
  EXPECT_NE(out.message.find("waiting for the gateway to download pkg.bin"), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_GE(gw.Requests("/download/").size(), 3u);
}

TEST_F(FetchTest, RateLimitedPollsAreRetried) {
  gw.ask = [](int n) {
    return n < 2 ? HttpReply::Text(429, "Too Many Requests\n") : HttpReply::Redirect("/file/dl/pkg.bin");
  };
  EXPECT_EQ(Run().status, ExitStatus::kDone);
}

TEST_F(FetchTest, APartialFileIsResumedWithARange) {
  gw.ask = [](int n) { return RedirectAfter(n, 0); };
  WritePart(gw.content.substr(0, 100000));
  const Outcome out = Run();
  ASSERT_EQ(out.status, ExitStatus::kDone) << out.message << said;
  EXPECT_TRUE(ReadAll(o.output) == gw.content);
  const auto files = gw.Requests("/file/dl/pkg.bin");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].Header("Range"), "bytes=100000-");
  EXPECT_NE(said.find("resuming " + Part() + " at 97.7 KiB"), std::string::npos) << said;
}

TEST_F(FetchTest, WithoutRangesThePartialFileIsWrittenAgainFromTheStart) {
  gw.ask = [](int n) { return RedirectAfter(n, 0); };
  gw.ranges = false;
  WritePart(gw.content.substr(0, 100000));
  const Outcome out = Run();
  ASSERT_EQ(out.status, ExitStatus::kDone) << out.message;
  EXPECT_TRUE(ReadAll(o.output) == gw.content);
  EXPECT_NE(said.find("no ranges offered; fetching pkg.bin again from the start"), std::string::npos) << said;
}

TEST_F(FetchTest, AForeignPartialFileCostsOneFreshTransferNotAFailure) {
  gw.ask = [](int n) { return RedirectAfter(n, 0); };
  // Left by a run for other bytes under the same name.
  WritePart(Content(100000, 2));
  const Outcome out = Run();
  ASSERT_EQ(out.status, ExitStatus::kDone) << out.message;
  EXPECT_TRUE(ReadAll(o.output) == gw.content);
  const auto files = gw.Requests("/file/dl/pkg.bin");
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].Header("Range"), "bytes=100000-");
  EXPECT_FALSE(files[1].HasHeader("Range"));

  // A partial file longer than the package: 416, then from the start.
  WritePart(gw.content + "tail");
  ASSERT_EQ(Run().status, ExitStatus::kDone);
  EXPECT_TRUE(ReadAll(o.output) == gw.content);
}

TEST_F(FetchTest, MismatchedBytesAreDeletedWithStatus3) {
  gw.ask = [](int n) { return RedirectAfter(n, 0); };
  o.checksum = Sha256("the bytes that were promised");
  const Outcome out = Run();
  EXPECT_EQ(out.status, ExitStatus::kChecksumMismatch);
  EXPECT_EQ(out.message, "checksum mismatch for pkg.bin: expected SHA256 " + o.checksum + ", received " +
                             Sha256(gw.content) + "; " + Part() + " deleted");
  EXPECT_FALSE(std::filesystem::exists(Part()));
  EXPECT_FALSE(std::filesystem::exists(o.output));
}

TEST_F(FetchTest, ACutTransferKeepsItsPartForTheNextRun) {
  gw.ask = [](int n) { return RedirectAfter(n, 0); };
  gw.cutAt = 120000;
  const Outcome cut = Run();
  EXPECT_EQ(cut.status, ExitStatus::kFailed);
  EXPECT_NE(cut.message.find("run again to resume from " + Part()), std::string::npos) << cut.message;
  EXPECT_EQ(std::filesystem::file_size(Part()), 120000u);
  EXPECT_FALSE(std::filesystem::exists(o.output));

  const Outcome again = Run();
  ASSERT_EQ(again.status, ExitStatus::kDone) << again.message;
  EXPECT_TRUE(ReadAll(o.output) == gw.content);
  EXPECT_EQ(gw.Requests("/file/dl/pkg.bin").back().Header("Range"), "bytes=120000-");
}

TEST_F(FetchTest, AFileGoneAfterTheRedirectSendsTheClientBackToPolling) {
  gw.ask = [](int n) { return RedirectAfter(n, 0); };
  gw.fileGone = 1;
  const Outcome out = Run();
  ASSERT_EQ(out.status, ExitStatus::kDone) << out.message;
  EXPECT_EQ(gw.Requests("/download/").size(), 2u);
  EXPECT_TRUE(ReadAll(o.output) == gw.content);
}

TEST_F(FetchTest, UnreachableGatewayEndsWithStatus7OrFallsBackToTheURL) {
  HttpServer upstream([&](const HttpRequest& r) {
    if (r.Path() == "/mirror") return HttpReply::Text(302, "moved to /pkgs/pkg.bin\n").Header("Location", "/pkgs/pkg.bin");
    return r.Path() == "/pkgs/pkg.bin" ? Body(gw.content, RangeStart(r)) : HttpReply::Text(404, "");
  });
  o.url = upstream.URL("/mirror");  // redirects, with a body of its own
  gw.server().Stop();

  Outcome out = Run();
  EXPECT_EQ(out.status, ExitStatus::kUnreachable);
  EXPECT_EQ(out.message.rfind("gateway " + o.gateway + " unreachable: ", 0), 0u) << out.message;
  EXPECT_EQ(upstream.RequestCount(), 0u);

  o.directFallback = true;
  out = Run();
  ASSERT_EQ(out.status, ExitStatus::kDone) << out.message;
  EXPECT_TRUE(ReadAll(o.output) == gw.content);
  EXPECT_EQ(upstream.CountPath("/pkgs/pkg.bin"), 1u);

  // Still verified when fetched directly.
  o.checksum = Sha256("other");
  EXPECT_EQ(Run().status, ExitStatus::kChecksumMismatch);
}

TEST_F(FetchTest, A5xxOrBlacklistFallsBackToTheURLOnlyWhenAskedTo) {
  HttpServer upstream([&](const HttpRequest& r) {
    return r.Path() == "/pkgs/pkg.bin" ? Body(gw.content, 0) : HttpReply::Text(404, "");
  });
  o.url = upstream.URL("/pkgs/pkg.bin");
  o.directFallback = true;
  size_t direct = 0;
  for (int status : {500, 503}) {
    gw.ask = [status](int) { return HttpReply::Text(status, Json("Failed", status, "disk full")); };
    o.fallbackOnServerError = false;
    Outcome out = Run();
    EXPECT_EQ(out.status, ExitStatus::kGatewayError) << status;
    EXPECT_EQ(out.httpStatus, status);
    EXPECT_EQ(upstream.RequestCount(), direct) << status;

    o.fallbackOnServerError = true;
    out = Run();
    ASSERT_EQ(out.status, ExitStatus::kDone) << out.message;
    EXPECT_EQ(upstream.RequestCount(), ++direct) << status;
  }
  // A blacklisted package is the gateway's answer, not a failure of it;
  // fetched directly only when asked for.
  gw.ask = [](int) { return HttpReply::Text(422, Json("Blacklisted", 422, "package is black listed")); };
  Outcome out = Run();
  EXPECT_EQ(out.status, ExitStatus::kBlacklisted);
  EXPECT_EQ(out.httpStatus, 422);
  EXPECT_EQ(upstream.RequestCount(), direct);
  o.fallbackOnBlacklisted = true;
  out = Run();
  EXPECT_EQ(out.status, ExitStatus::kDone) << out.message;
  EXPECT_EQ(upstream.RequestCount(), direct + 1);
}

TEST_F(FetchTest, WritingInPlaceReportsTheFileAndLeavesNoneOnAMismatch) {
  gw.ask = [](int n) { return RedirectAfter(n, 0); };
  o.partFile = o.output;
  Outcome out = Run();
  ASSERT_EQ(out.status, ExitStatus::kDone) << out.message;
  EXPECT_TRUE(ReadAll(o.output) == gw.content);
  EXPECT_EQ(out.size, 300000);
  EXPECT_EQ(out.digest, o.checksum);
  EXPECT_FALSE(std::filesystem::exists(Part()));

  o.checksum = Sha256("the bytes that were promised");
  out = Run();
  EXPECT_EQ(out.status, ExitStatus::kChecksumMismatch);
  EXPECT_EQ(out.digest, Sha256(gw.content));
  EXPECT_EQ(out.size, 300000);
  EXPECT_FALSE(std::filesystem::exists(o.output));
}

TEST_F(FetchTest, AnInterruptEndsTheWait) {
  interrupted = true;
  EXPECT_EQ(Run().status, ExitStatus::kInterrupted);
}

}  // namespace
}  // namespace fenwary::fetch
