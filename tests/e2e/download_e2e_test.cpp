// Download requests end to end: the real gateway in a temporary tree, an
// in-test upstream on 127.0.0.1, the fake agent core, the real SQLite file.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>

#include "common/checksum/checksum.h"
#include <SQLiteCpp/Database.h>

#include "common/sqlite/sqlite.h"
#include "src/dal/gateway_db_impl.h"
#include "tests/e2e/e2e_http.h"

namespace fenwary::e2e {
namespace {

using testsupport::HttpReply;
using testsupport::HttpRequest;
using testsupport::HttpServer;

std::string Json(const std::string& status, int code, const std::string& message) {
  std::string s = "{";
  if (!status.empty()) s += "\"status\":\"" + status + "\",";
  s += "\"code\":" + std::to_string(code) + ",\"message\":\"" + message + "\"}\n";
  return s;
}

class DownloadE2ETest : public GatewayTest {
 protected:
  void Start(nlohmann::ordered_json overrides = nlohmann::ordered_json::object()) {
    if (!overrides.contains("downloadRetry")) overrides["downloadRetry"] = 2;
    // The tests poll quickly; the rate limiter is not what they look at.
    if (!overrides.contains("maxConcurrentRequests")) overrides["maxConcurrentRequests"] = 100000;
    if (!overrides.contains("downloadRetryDelayInSeconds")) overrides["downloadRetryDelayInSeconds"] = 1;
    if (!overrides.contains("dBSyncTimeInSeconds")) overrides["dBSyncTimeInSeconds"] = 1;
    WriteConfig(overrides);
    auto& gw = StartGateway();
    ASSERT_TRUE(WaitReady()) << gw.Stderr();
    ASSERT_TRUE(Eventually([&] { return Http(port_, "GET", "/health", {}).status == 200; }, 20s));
  }

  Reply Ask(const std::string& url, const std::string& sum, const std::string& type = "SHA256", HeaderList extra = {}) {
    return AskDownload(port_, url, sum, type, extra);
  }
  // Polls until the request is answered with `status`.
  Reply AskUntil(int status, const std::string& url, const std::string& sum, const std::string& type = "SHA256",
                 Millis timeout = 30s) {
    Reply last;
    Eventually(
        [&] {
          last = Ask(url, sum, type);
          return last.status == status;
        },
        timeout);
    return last;
  }
  std::string PackageFile(const std::string& type, const std::string& sum, const std::string& name) {
    return tree_->download + "/" + type + "/" + sum + "/" + name;
  }

  Upstream up;
};

TEST_F(DownloadE2ETest, NewPackageIsDownloadedOnceThenRedirectedToItsExactBytes) {
  const std::string content = Content(3 << 20, 1);
  const std::string sum = Digest(checksum::SHA256(), content);
  up.Put("/pkgs/tool.bin", content);
  up.Hold();
  Start();
  const std::string url = up.URL("/pkgs/tool.bin");

  Reply first = Ask(url, sum);
  EXPECT_EQ(first.status, 404);
  EXPECT_EQ(first.body, Json("DoesNotExists", 404, "package is being downloaded"));
  EXPECT_EQ(first.Header("content-type"), "application/json");
  ASSERT_TRUE(Eventually([&] { return up.Gets("/pkgs/tool.bin") == 1; }, 20s));
  EXPECT_EQ(up.Heads("/pkgs/tool.bin"), 1u);

  Reply during = Ask(url, sum);
  EXPECT_EQ(during.status, 404);
  EXPECT_EQ(during.body, Json("Downloading", 404, "package is being downloaded"));

  up.Release();
  Reply done = AskUntil(302, url, sum);
  ASSERT_EQ(done.status, 302) << done.body;
  const std::string location = "/file" + PackageFile("SHA256", sum, "tool.bin");
  EXPECT_EQ(done.Header("location"), location);

  Reply file = Http(port_, "GET", location, {{"endpointID", "e1"}});
  ASSERT_EQ(file.status, 200);
  EXPECT_EQ(file.body.size(), content.size());
  EXPECT_TRUE(file.body == content);
  EXPECT_EQ(up.Gets("/pkgs/tool.bin"), 1u);
}

TEST_F(DownloadE2ETest, NoneTypeIsKeyedByTheMD5OfTheURL) {
  const std::string content = Content(100000, 2);
  up.Put("/pkgs/plain.pkg", content);
  Start();
  const std::string url = up.URL("/pkgs/plain.pkg");
  EXPECT_EQ(Ask(url, "", "").status, 404);
  Reply done = AskUntil(302, url, "", "");
  ASSERT_EQ(done.status, 302) << done.body;
  EXPECT_EQ(done.Header("location"), "/file" + PackageFile("NONE", Digest(checksum::MD5(), url), "plain.pkg"));
  EXPECT_TRUE(Http(port_, "GET", done.Header("location"), {}).body == content);
  // A value sent with type NONE changes nothing.
  EXPECT_EQ(Ask(url, "whatever", "none").Header("location"), done.Header("location"));
  EXPECT_EQ(up.Gets("/pkgs/plain.pkg"), 1u);
}

// A URL-keyed package holds whatever its URL served last: its validator
// must change with the bytes, or a client splices two versions into one
// file (If-Range) or keeps a stale copy (If-None-Match).
TEST_F(DownloadE2ETest, AURLKeyedPackageGetsANewValidatorWhenItsBytesChange) {
  const std::string v1 = Content(100000, 5), v2 = Content(100000, 6);  // same size
  up.Put("/pkgs/plain.pkg", v1);
  Start();
  const std::string url = up.URL("/pkgs/plain.pkg");
  const std::string location = AskUntil(302, url, "", "").Location();
  ASSERT_FALSE(location.empty());
  const std::string before = Http(port_, "GET", location, {{"endpointID", "e1"}}).Header("etag");
  ASSERT_FALSE(before.empty());

  // The file goes (a purge, an operator) and the URL now serves other bytes.
  ASSERT_EQ(::unlink(location.substr(std::string("/file").size()).c_str()), 0);
  up.Put("/pkgs/plain.pkg", v2);
  ASSERT_EQ(AskUntil(302, url, "", "").Location(), location);
  ASSERT_EQ(up.Gets("/pkgs/plain.pkg"), 2u);

  Reply now = Http(port_, "GET", location, {{"endpointID", "e1"}});
  EXPECT_NE(now.Header("etag"), before);
  Reply fresh = Http(port_, "GET", location, {{"endpointID", "e1"}, {"If-None-Match", before}});
  EXPECT_EQ(fresh.status, 200);
  EXPECT_TRUE(fresh.body == v2);
  Reply resumed = Http(port_, "GET", location, {{"endpointID", "e1"}, {"Range", "bytes=50000-"}, {"If-Range", before}});
  EXPECT_EQ(resumed.status, 200);
  EXPECT_TRUE(resumed.body == v2);
  // The current tag still validates.
  EXPECT_EQ(Http(port_, "GET", location, {{"endpointID", "e1"}, {"If-None-Match", now.Header("etag")}}).status, 304);
}

TEST_F(DownloadE2ETest, FiftyConcurrentRequestsCauseOneUpstreamGet) {
  const std::string content = Content(1 << 20, 3);
  const std::string sum = Digest(checksum::SHA256(), content);
  up.Put("/pkgs/many.bin", content);
  up.Hold();
  Start();
  const std::string url = up.URL("/pkgs/many.bin");

  std::atomic<int> ready{0}, notFound{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> clients;
  for (int i = 0; i < 50; ++i) {
    clients.emplace_back([&] {
      ++ready;
      while (!go) std::this_thread::yield();
      notFound += Ask(url, sum).status == 404;
    });
  }
  while (ready < 50) std::this_thread::yield();
  go = true;
  for (auto& t : clients) t.join();
  EXPECT_EQ(notFound.load(), 50);

  up.Release();
  ASSERT_EQ(AskUntil(302, url, sum).status, 302);
  EXPECT_EQ(up.Gets("/pkgs/many.bin"), 1u);
}

TEST_F(DownloadE2ETest, FailingUpstreamIsBlacklistedUntilAForcedDownload) {
  const std::string content = Content(50000, 4);
  const std::string sum = Digest(checksum::SHA256(), content);
  up.Put("/pkgs/flaky.bin", content);
  up.Fail("/pkgs/flaky.bin", 500);
  Start();
  const std::string url = up.URL("/pkgs/flaky.bin");

  EXPECT_EQ(Ask(url, sum).status, 404);
  Reply refused = AskUntil(422, url, sum);
  EXPECT_EQ(refused.body, Json("Blacklisted", 422, "package is black listed"));
  EXPECT_EQ(up.Gets("/pkgs/flaky.bin"), 2u);  // downloadRetry 2

  up.Heal("/pkgs/flaky.bin");
  EXPECT_EQ(Ask(url, sum).status, 422);  // not forced: still refused
  Reply forced = Ask(url, sum, "SHA256", {{"forceDownload", "true"}});
  EXPECT_EQ(forced.status, 404);
  EXPECT_EQ(forced.body, Json("Blacklisted", 404, "package is being downloaded"));
  Reply done = AskUntil(302, url, sum);
  ASSERT_EQ(done.status, 302);
  EXPECT_TRUE(Http(port_, "GET", done.Header("location"), {}).body == content);
}

TEST_F(DownloadE2ETest, ChecksumMismatchIsBlacklistedWithItsCode) {
  up.Put("/pkgs/tampered.bin", Content(20000, 5));
  const std::string sum = Digest(checksum::SHA256(), "the bytes that were promised");
  Start();
  const std::string url = up.URL("/pkgs/tampered.bin");
  EXPECT_EQ(Ask(url, sum).status, 404);
  EXPECT_EQ(AskUntil(422, url, sum).status, 422);

  auto stats = SendCommand(tree_->agentToPlugin, "/statistics");
  ASSERT_TRUE(stats.ok()) << stats.error().Text();
  EXPECT_NE(stats.value().find("\"errorCode\":\"ChecksumValidationFailed\""), std::string::npos) << stats.value();
  // Nothing of the rejected file stays.
  EXPECT_FALSE(std::filesystem::exists(PackageFile("SHA256", sum, "tampered.bin")));
}

// Downloads make and remove attempt folders all the time: a walk of the
// folder that meets one going away still measures it, and a command whose
// data cannot be gathered is still answered.
TEST_F(DownloadE2ETest, StatisticsAreAnsweredWhileFoldersComeAndGo) {
  Start();
  std::atomic<bool> done{false};
  std::thread churn([&] {
    const std::string attempt = tree_->download + "/SHA256/feed/.attempt-1";
    std::error_code ec;
    while (!done) {
      std::filesystem::create_directories(attempt, ec);
      for (int i = 0; i < 200; ++i) std::ofstream(attempt + "/part-" + std::to_string(1000 + i)) << "x";
      // Last first: a walk in name order meets the gaps after it listed them.
      for (int i = 199; i >= 0; --i) std::filesystem::remove(attempt + "/part-" + std::to_string(1000 + i), ec);
      std::filesystem::remove(attempt, ec);
    }
  });
  int answered = 0;
  for (int i = 0; i < 30; ++i) {
    auto stats = SendCommand(tree_->agentToPlugin, "/statistics", 10s);
    answered += stats.ok() && stats->rfind("HTTP/1.1 200 OK\r\n", 0) == 0;
  }
  done = true;
  churn.join();
  EXPECT_EQ(answered, 30) << tree_->LogFileText();

  std::filesystem::remove_all(tree_->download);
  auto stats = SendCommand(tree_->agentToPlugin, "/statistics", 10s);
  ASSERT_TRUE(stats.ok()) << stats.error().Text();
  EXPECT_EQ(stats->rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u) << *stats;
  EXPECT_NE(stats->find("Kestrune-Plugin-Error-Code: ErrHandleRouteRequest\r\n"), std::string::npos) << *stats;
  EXPECT_TRUE(gw_->Running());
}

TEST_F(DownloadE2ETest, PackageOverTheSizeLimitIsRefusedAndReportedOnce) {
  up.Put("/pkgs/huge.bin", Content((2 << 20) + 1, 6));
  Start({{"maxAllowedSizeInMB", "1"}});
  const std::string url = up.URL("/pkgs/huge.bin");
  Reply r = Ask(url, "abc");
  const std::string message = "endpointID e1 downloading url " + url +
                              " from gateway - download package size is 2MB, MaxAllowed size is 1MB";
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, Json("DownloadSizeTooLarge", 500, message));
  ASSERT_TRUE(core_.WaitForReport("DownloadSizeTooLarge", 10s));
  size_t reports = 0;
  for (const auto& m : core_.Reports()) reports += m.raw.find("DownloadSizeTooLarge") != std::string::npos;
  EXPECT_EQ(reports, 1u);
  EXPECT_EQ(up.Gets("/pkgs/huge.bin"), 0u);
}

// An upstream that refuses HEAD leaves the size to the transfer: it is ended
// once it shows the package too large, whether the reply announces its
// length or not, and the package is refused for its size after one try.
TEST_F(DownloadE2ETest, PackageOverTheSizeLimitIsStoppedInTransferWithoutAHeadSize) {
  constexpr size_t kTotal = 64 << 20;
  std::atomic<size_t> sent{0};
  std::atomic<bool> announce{true};
  HttpServer srv([&](const HttpRequest& r) {
    if (r.method == "HEAD") return HttpReply::Text(405, "");
    HttpReply reply;
    if (announce) reply.contentLength = kTotal;
    reply.stream = [&](testsupport::BodyWriter& w) {
      const std::string chunk(64 << 10, 'x');
      for (size_t off = 0; off < kTotal && w.Write(chunk); off += chunk.size()) sent += chunk.size();
    };
    return reply;
  });
  Start({{"maxAllowedSizeInMB", "1"}});
  for (bool announced : {true, false}) {
    SCOPED_TRACE(announced ? "announced length" : "no length");
    announce = announced;
    sent = 0;
    const std::string name = announced ? "long.bin" : "chunked.bin";
    const std::string url = srv.URL("/pkgs/" + name);
    const std::string sum = Sha256(name);
    EXPECT_EQ(Ask(url, sum).status, 404);
    ASSERT_EQ(AskUntil(422, url, sum).status, 422);
    size_t gets = 0;
    for (const auto& r : srv.Requests()) gets += r.method == "GET" && r.Path() == "/pkgs/" + name;
    EXPECT_EQ(gets, 1u);  // no second attempt
    EXPECT_LT(sent.load(), kTotal / 2);
    EXPECT_FALSE(std::filesystem::exists(PackageFile("SHA256", sum, name)));
    auto stats = SendCommand(tree_->agentToPlugin, "/statistics");
    ASSERT_TRUE(stats.ok()) << stats.error().Text();
    EXPECT_NE(stats.value().find("\"errorCode\":\"DownloadSizeTooLarge\""), std::string::npos) << stats.value();
  }
  EXPECT_TRUE(core_.WaitForLogLine("download package size is 2MB, MaxAllowed size is 1MB", 10s));
}

TEST_F(DownloadE2ETest, RestartDuringASlowDownloadResumesIt) {
  const std::string content = Content(2 << 20, 7);
  const std::string sum = Digest(checksum::SHA256(), content);
  up.Put("/pkgs/slow.bin", content);
  up.Hold();
  Start();
  const std::string url = up.URL("/pkgs/slow.bin");
  EXPECT_EQ(Ask(url, sum).status, 404);
  ASSERT_TRUE(Eventually([&] { return up.Gets("/pkgs/slow.bin") == 1; }, 20s));
  ASSERT_TRUE(WaitPersisted());  // the "Downloading" record is in the file
  gw_->Signal(SIGKILL);
  ASSERT_TRUE(gw_->WaitExit(10s));

  up.Release();
  auto& again = StartGateway();
  ASSERT_TRUE(WaitReady()) << again.Stderr();
  // The download starts again by itself, before any client asks.
  ASSERT_TRUE(Eventually([&] { return up.Gets("/pkgs/slow.bin") == 2; }, 30s));
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(PackageFile("SHA256", sum, "slow.bin")); }, 30s));
  Reply done = AskUntil(302, url, sum);
  ASSERT_EQ(done.status, 302);
  EXPECT_TRUE(Http(port_, "GET", done.Header("location"), {}).body == content);
  EXPECT_EQ(up.Gets("/pkgs/slow.bin"), 2u);
}

TEST_F(DownloadE2ETest, OnePackageUnderSeveralURLsIsDownloadedOnce) {
  const std::string content = Content(300000, 8);
  const std::string sum = Digest(checksum::SHA256(), content);
  up.Put("/pkgs/tool.bin", content);
  Upstream other;
  Start();
  const std::string withQuery = up.URL("/pkgs/tool.bin?token=abc&v=2");
  EXPECT_EQ(Ask(withQuery, sum).status, 404);
  Reply done = AskUntil(302, withQuery, sum);
  ASSERT_EQ(done.status, 302);
  const std::string location = "/file" + PackageFile("SHA256", sum, "tool.bin");
  EXPECT_EQ(done.Header("location"), location);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Ask(withQuery, sum).Header("location"), location);
  EXPECT_EQ(up.Gets("/pkgs/tool.bin"), 1u);

  // Another source of the same package is not contacted at all.
  Reply second = Ask(other.URL("/mirror/renamed.bin"), sum);
  EXPECT_EQ(second.status, 302);
  EXPECT_EQ(second.Header("location"), location);
  EXPECT_EQ(other.Requests(), 0u);
}

TEST_F(DownloadE2ETest, AResumedDownloadOfAServedPackageMakesNoTransfer) {
  const std::string content = Content(200000, 9);
  const std::string sum = Digest(checksum::SHA256(), content);
  up.Put("/pkgs/tool.bin", content);
  Upstream bad;
  bad.Put("/tool.bin", "not the package");
  Start();
  const std::string goodURL = up.URL("/pkgs/tool.bin");
  EXPECT_EQ(Ask(goodURL, sum).status, 404);
  ASSERT_EQ(AskUntil(302, goodURL, sum).status, 302);
  ASSERT_TRUE(WaitPersisted());
  ASSERT_EQ(Interrupt(), 0);

  // A download from another source that was cut short by a crash; that
  // source would serve wrong bytes under the same file name.
  const std::string badURL = bad.URL("/tool.bin?from=mirror");
  {
    auto store = sqlite::NewService(sqlite::Config{tree_->db + "/gateway_db.db"});
    ASSERT_FALSE(store->Init());
    auto cfg = std::make_shared<model::Config>();
    cfg->DownloadPath = tree_->download;
    auto db = dal::NewGatewayDb(nullptr, store, cfg);
    auto rows = db->GetAllPackageRecords({});
    ASSERT_TRUE(rows.ok());
    ASSERT_EQ(rows.value().size(), 1u);
    gateway::PackageDetails stale;
    stale.Checksum = sum;
    stale.HashAlgorithm = "SHA256";
    stale.RequestedURL = badURL;
    stale.FileLocation = PackageFile("SHA256", sum, "tool.bin?from=mirror");
    stale.DownloadTimeStampUTC = stale.LastAccessedTimeStampUTC = Time::Now().Add(-std::chrono::minutes(1));
    stale.Status = "Downloading";
    stale.Headers = "{}";
    stale.DownloadPath = tree_->download;
    auto all = rows.value();
    all.push_back(stale);
    ASSERT_FALSE(db->AddAllPackageRecords(all, {}));
    store->Close();
  }

  auto& again = StartGateway();
  ASSERT_TRUE(WaitReady()) << again.Stderr();
  ASSERT_TRUE(Eventually([&] { return Http(port_, "GET", "/health", {}).status == 200; }, 20s));
  // The resumed download finds the package served already: one transfer
  // per package, and the good copy stays.
  ASSERT_TRUE(core_.WaitForLogLine("is already downloaded at " + PackageFile("SHA256", sum, "tool.bin"), 30s));
  EXPECT_EQ(bad.Requests(), 0u);
  EXPECT_TRUE(ReadFile(PackageFile("SHA256", sum, "tool.bin")) == content);
  const std::string location = "/file" + PackageFile("SHA256", sum, "tool.bin");
  for (const auto& url : {goodURL, badURL}) {
    Reply r = Ask(url, sum);
    EXPECT_EQ(r.status, 302) << url << " " << r.body;
    EXPECT_EQ(r.Header("location"), location);
  }
  EXPECT_TRUE(Http(port_, "GET", location, {}).body == content);
}

// Threads of a running process, from /proc.
int ThreadCount(pid_t pid) {
  const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("Threads:");
  return at == std::string::npos ? -1 : std::atoi(status.c_str() + at + 8);
}

// Clients that asked before the first download ended, and whose size probe
// answers only after it ended, start no second transfer; and once one
// client was redirected, nobody is told to wait again.
TEST_F(DownloadE2ETest, LateProbesCauseNoSecondTransferAndNo404AfterTheFirstRedirect) {
  const std::string content = Content(1 << 20, 11);
  const std::string sum = Digest(checksum::SHA256(), content);
  std::atomic<int> heads{0};
  std::atomic<int> gets{0};
  HttpServer srv([&](const HttpRequest& r) {
    if (r.method == "HEAD") {
      // Jittered: 0.3 s to 1.7 s, so every client has looked the package up
      // before the first download registers, and the later probes end
      // after it finished.
      HttpReply h = HttpReply::Text(200, content);
      h.delay = std::chrono::milliseconds(300 + 200 * (heads++ % 8));
      return h;
    }
    ++gets;
    return HttpReply::Text(200, content);
  });
  Start();
  const std::string url = srv.URL("/pkgs/jitter.bin");

  std::atomic<bool> redirected{false}, go{false};
  std::atomic<int> lateWaits{0}, done{0}, ready{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([&] {
      ++ready;
      while (!go) std::this_thread::yield();
      int after = 0;
      Eventually(
          [&] {
            const bool seenBefore = redirected;
            Reply r = Ask(url, sum);
            if (r.status == 302) {
              redirected = true;
              return ++after > 3;
            }
            if (seenBefore) ++lateWaits;
            return false;
          },
          30s);
      done += after > 3;
    });
  }
  while (ready < 8) std::this_thread::yield();
  go = true;
  for (auto& t : clients) t.join();
  EXPECT_EQ(done.load(), 8);
  EXPECT_EQ(lateWaits.load(), 0);
  // Askers of one URL share its size probe, so late probes may not happen;
  // when they do, their downloads look and find the package.
  ASSERT_GE(heads.load(), 1);
  if (heads.load() > 1) {
    ASSERT_TRUE(core_.WaitForLogLine("is already downloaded at", 20s));
  }
  EXPECT_EQ(gets.load(), 1);
}

// Headers that would change what the upstream sends stay with the client:
// the stored package is always the exact bytes.
TEST_F(DownloadE2ETest, ClientHeadersNeverChangeTheStoredBytes) {
  std::mutex mu;
  std::map<std::string, std::string> files;
  HttpServer srv([&](const HttpRequest& r) {
    std::string content;
    {
      std::lock_guard<std::mutex> l(mu);
      content = files[r.Path()];
    }
    if (r.method == "HEAD") return HttpReply::Text(200, content);
    if (!r.Header("Range").empty()) return HttpReply::Text(206, content.substr(0, 10));
    if (!r.Header("If-None-Match").empty() || !r.Header("If-Modified-Since").empty()) return HttpReply::Text(304, "");
    if (r.Header("Accept-Encoding").find("gzip") != std::string::npos) {
      return HttpReply::Text(200, testsupport::Gzip(content)).Header("Content-Encoding", "gzip");
    }
    return HttpReply::Text(200, content);
  });
  Start();
  struct Case {
    const char* name;
    const char* header;
    const char* value;
  };
  const Case cases[] = {
      {"gzip", "Accept-Encoding", "gzip, deflate"},
      {"range", "Range", "bytes=0-9"},
      {"etag", "If-None-Match", "\"v1\""},
      {"date", "If-Modified-Since", "Wed, 21 Oct 2015 07:28:00 GMT"},
  };
  int seed = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string("/pkgs/") + c.name + ".bin";
    const std::string content = Content(200000, seed++);
    {
      std::lock_guard<std::mutex> l(mu);
      files[path] = content;
    }
    const std::string sum = Digest(checksum::SHA256(), content);
    const std::string url = srv.URL(path);
    EXPECT_EQ(Ask(url, sum, "SHA256", {{c.header, c.value}}).status, 404);
    Reply done = AskUntil(302, url, sum);
    ASSERT_EQ(done.status, 302) << done.body;
    EXPECT_TRUE(Http(port_, "GET", done.Header("location"), {}).body == content);
  }
}

// A client's credentials reach its upstream but never a host the upstream
// redirects to.
TEST_F(DownloadE2ETest, CredentialsDoNotFollowARedirectToAnotherHost) {
  const std::string content = Content(100000, 30);
  const std::string sum = Digest(checksum::SHA256(), content);
  HttpServer other([&](const HttpRequest&) { return HttpReply::Text(200, content); });
  HttpServer first([&](const HttpRequest& r) {
    if (r.method == "HEAD") return HttpReply::Text(200, content);
    return HttpReply::Redirect(other.URL("/cdn/tool.bin"));
  });
  Start();
  const std::string url = first.URL("/pkgs/tool.bin");
  EXPECT_EQ(Ask(url, sum, "SHA256", {{"Authorization", "Bearer s3cret"}, {"Cookie", "session=1"}}).status, 404);
  ASSERT_EQ(AskUntil(302, url, sum).status, 302);
  size_t firstGets = 0;
  for (const auto& r : first.Requests()) {
    if (r.method != "GET") continue;
    ++firstGets;
    EXPECT_EQ(r.Header("Authorization"), "Bearer s3cret");
  }
  EXPECT_EQ(firstGets, 1u);
  ASSERT_EQ(other.RequestCount(), 1u);
  EXPECT_FALSE(other.Requests()[0].HasHeader("Authorization"));
  EXPECT_FALSE(other.Requests()[0].HasHeader("Cookie"));
  EXPECT_FALSE(tree_->LogFileText().find("s3cret") != std::string::npos) << "a credential reached the log";
}

// The gateway's own request headers name the client's machine and host:
// with the default configuration none of them reaches the upstream, while
// the client's other headers do.
TEST_F(DownloadE2ETest, TheGatewaysOwnHeadersNeverReachTheUpstream) {
  const std::string content = Content(100000, 31);
  const std::string sum = Digest(checksum::SHA256(), content);
  HttpServer srv([&](const HttpRequest&) { return HttpReply::Text(200, content); });
  Start();
  const std::string url = srv.URL("/pkgs/private.bin");
  EXPECT_EQ(Ask(url, sum, "SHA256", {{"forceDownload", "false"}, {"X-Token", "t1"}}).status, 404);
  ASSERT_EQ(AskUntil(302, url, sum).status, 302);
  size_t gets = 0;
  for (const auto& r : srv.Requests()) {
    if (r.method != "GET") continue;
    ++gets;
    EXPECT_EQ(r.Header("X-Token"), "t1");
    for (const char* own : {"url", "checksumType", "checksumValue", "endpointID", "hostName", "forceDownload"}) {
      EXPECT_FALSE(r.HasHeader(own)) << own;
    }
  }
  EXPECT_EQ(gets, 1u);
}

// The size purge that a download's completion starts never deletes that
// package, even when other packages were served during its transfer.
TEST_F(DownloadE2ETest, TheSizePurgeKeepsThePackageItWasStartedFor) {
  const std::string older = Content(2 << 20, 40), fresh = Content(3 << 19, 41);
  const std::string olderSum = Digest(checksum::SHA256(), older), freshSum = Digest(checksum::SHA256(), fresh);
  up.Put("/pkgs/older.bin", older);
  up.Put("/pkgs/fresh.bin", fresh);
  Start({{"maxAllowedSizeInMB", "2"}});
  const std::string olderURL = up.URL("/pkgs/older.bin"), freshURL = up.URL("/pkgs/fresh.bin");
  EXPECT_EQ(Ask(olderURL, olderSum).status, 404);
  ASSERT_EQ(AskUntil(302, olderURL, olderSum).status, 302);

  up.Hold();
  EXPECT_EQ(Ask(freshURL, freshSum).status, 404);
  ASSERT_TRUE(Eventually([&] { return up.Gets("/pkgs/fresh.bin") == 1; }, 20s));
  // The older package is served while the new one transfers, in a later
  // second than the transfer started.
  const auto start = std::chrono::steady_clock::now();
  Eventually(
      [&] {
        EXPECT_EQ(Ask(olderURL, olderSum).status, 302);
        return std::chrono::steady_clock::now() - start > 2500ms;
      },
      10s);
  // Records accessed within the current second are not selected: the
  // older package's last serve must lie in an earlier one.
  Eventually([&] { return std::chrono::steady_clock::now() - start > 4000ms; }, 10s);
  up.Release();
  ASSERT_EQ(AskUntil(302, freshURL, freshSum).status, 302);
  // Over the limit: the older package goes, the new one stays.
  ASSERT_TRUE(Eventually([&] { return !std::filesystem::exists(PackageFile("SHA256", olderSum, "older.bin")); }, 20s));
  EXPECT_TRUE(std::filesystem::exists(PackageFile("SHA256", freshSum, "fresh.bin")));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Ask(freshURL, freshSum).status, 302);
  EXPECT_EQ(up.Gets("/pkgs/fresh.bin"), 1u);
}

// Many distinct new packages against a slow upstream: transfers are bounded
// by the download executor, so are the gateway's threads, and the server
// keeps answering.
TEST_F(DownloadE2ETest, ManySlowPackagesKeepThreadsBounded) {
  up.Hold();
  for (int i = 0; i < 200; ++i) up.Put("/slow/" + std::to_string(i) + ".bin", Content(4096, 100 + i));
  Start({{"maxConcurrentDownloads", 8}});
  const int before = ThreadCount(gw_->pid());
  ASSERT_GT(before, 0);
  for (int i = 0; i < 200; ++i) {
    const std::string sum = Digest(checksum::SHA256(), Content(4096, 100 + i));
    EXPECT_EQ(Ask(up.URL("/slow/" + std::to_string(i) + ".bin"), sum).status, 404);
  }
  ASSERT_TRUE(Eventually([&] { return up.Requests() >= 200 + 8; }, 20s));  // probes and the first transfers
  const int during = ThreadCount(gw_->pid());
  EXPECT_LE(during, before + 8 + 8) << "threads before: " << before;
  EXPECT_EQ(Http(port_, "GET", "/health", {}, 5s).status, 200);
  // A queued package is reported as being downloaded.
  const std::string lastSum = Digest(checksum::SHA256(), Content(4096, 299));
  Reply queued = Ask(up.URL("/slow/199.bin"), lastSum);
  EXPECT_EQ(queued.status, 404);
  EXPECT_EQ(queued.body, Json("Downloading", 404, "package is being downloaded"));
  size_t gets = 0;
  for (int i = 0; i < 200; ++i) gets += up.Gets("/slow/" + std::to_string(i) + ".bin");
  EXPECT_EQ(gets, 8u);
  up.Release();
}

// Stopping the process ends a download's pause between attempts and the
// downloads queued behind it at once; both are taken up at the next start.
TEST_F(DownloadE2ETest, StopEndsRetryPausesAndQueuedDownloadsAtOnce) {
  const std::string paused = Content(5000, 31), queued = Content(6000, 32);
  const std::string pausedSum = Digest(checksum::SHA256(), paused), queuedSum = Digest(checksum::SHA256(), queued);
  up.Put("/pkgs/paused.bin", paused);
  up.Put("/pkgs/queued.bin", queued);
  up.Fail("/pkgs/paused.bin", 500);
  Start({{"downloadRetry", 3}, {"downloadRetryDelayInSeconds", 3600}, {"maxConcurrentDownloads", 1}});
  const std::string pausedURL = up.URL("/pkgs/paused.bin"), queuedURL = up.URL("/pkgs/queued.bin");
  EXPECT_EQ(Ask(pausedURL, pausedSum).status, 404);
  ASSERT_TRUE(core_.WaitForLogLine("failed to download package for endpointID", 20s));  // in its hour-long pause
  EXPECT_EQ(Ask(queuedURL, queuedSum).status, 404);

  ASSERT_EQ(Interrupt(), 0);
  const std::string log = core_.LogText();
  EXPECT_NE(log.find("download of package with checksum " + pausedSum + " stopped with the process"),
            std::string::npos);
  EXPECT_NE(log.find("download of package with checksum " + queuedSum + " stopped with the process"),
            std::string::npos);
  EXPECT_EQ(up.Gets("/pkgs/paused.bin"), 1u);
  EXPECT_EQ(up.Gets("/pkgs/queued.bin"), 0u);

  // Downloads are resumed when their record is from an earlier second.
  const std::time_t stoppedAt = std::time(nullptr);
  ASSERT_TRUE(Eventually([&] { return std::time(nullptr) > stoppedAt; }, 5s));
  up.Heal("/pkgs/paused.bin");
  auto& again = StartGateway();
  ASSERT_TRUE(WaitReady()) << again.Stderr();
  EXPECT_EQ(AskUntil(302, pausedURL, pausedSum).status, 302);
  EXPECT_EQ(AskUntil(302, queuedURL, queuedSum).status, 302);
  EXPECT_EQ(up.Gets("/pkgs/paused.bin"), 2u);
  EXPECT_EQ(up.Gets("/pkgs/queued.bin"), 1u);
}

// A finished download never holds the only download worker waiting for
// another source of its package that is queued behind it.
TEST_F(DownloadE2ETest, OneDownloadWorkerTakesASecondSourceAndWhatFollows) {
  const std::string content = Content(300000, 41), later = Content(100000, 42);
  const std::string sum = Digest(checksum::SHA256(), content), laterSum = Digest(checksum::SHA256(), later);
  up.Put("/a/pkg.bin", content);
  up.Put("/b/pkg.bin", content);
  up.Put("/c/later.bin", later);
  up.Hold();
  Start({{"maxConcurrentDownloads", 1}});
  EXPECT_EQ(Ask(up.URL("/a/pkg.bin"), sum).status, 404);
  ASSERT_TRUE(Eventually([&] { return up.Gets("/a/pkg.bin") == 1; }, 20s));
  // Another source of the same package, forced: queued behind the transfer.
  EXPECT_EQ(Ask(up.URL("/b/pkg.bin"), sum, "SHA256", {{"forceDownload", "true"}}).status, 404);
  up.Release();
  ASSERT_EQ(AskUntil(302, up.URL("/a/pkg.bin"), sum).status, 302);

  EXPECT_EQ(Ask(up.URL("/c/later.bin"), laterSum).status, 404);
  Reply done = AskUntil(302, up.URL("/c/later.bin"), laterSum);
  ASSERT_EQ(done.status, 302) << "downloads stopped behind a finished one: " << done.body;
  EXPECT_TRUE(Http(port_, "GET", done.Location(), {}).body == later);
  EXPECT_EQ(up.Gets("/b/pkg.bin"), 0u);
}

// Requests for packages that do not exist leave one record each, however
// many there are.
TEST_F(DownloadE2ETest, BogusRequestsLeaveOneRecordEach) {
  Start({{"downloadRetry", 1}});
  for (int i = 0; i < 300; ++i) {
    EXPECT_EQ(Ask(up.URL("/nothing/" + std::to_string(i)), Digest(checksum::SHA256(), std::to_string(i))).status, 404);
  }
  auto count = [&](const std::string& where) -> int64_t {
    try {
      SQLite::Database db(tree_->db + "/gateway_db.db", SQLite::OPEN_READONLY);
      db.setBusyTimeout(5000);  // the gateway writes the file meanwhile
      return db.execAndGet("SELECT count(*) FROM package_details" + where).getInt64();
    } catch (const std::exception&) {
      return -1;
    }
  };
  ASSERT_TRUE(Eventually([&] { return count(" WHERE status = 'Blacklisted'") == 300; }, 60s))
      << count(" WHERE status = 'Blacklisted'");
  EXPECT_EQ(count(""), 300);
  EXPECT_EQ(Ask(up.URL("/nothing/7"), Digest(checksum::SHA256(), "7")).status, 422);
}

}  // namespace
}  // namespace fenwary::e2e
