// The "/download/" decision table, driven through the handler with a fake
// download manager, fake probes and an in-memory client table.
#include "src/server/download_handler.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <chrono>
#include <future>
#include <map>
#include <thread>
#include <mutex>
#include <optional>

#include "common/checksum/checksum.h"
#include "src/checksum/checksum.h"
#include "src/cache/cache_db_impl.h"
#include "src/cache/downloading_cache.h"
#include "src/downloadmanager/download_manager.h"
#include "src/downloadmanager/download_manager_impl.h"
#include "src/downloadmanager/tasks.h"
#include "tests/support/capture_log.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_reporter.h"
#include "tests/support/fake_stores.h"

namespace fenwary::server {
namespace {

using namespace std::chrono_literals;

// Records one Download call together with the headers it was given.
struct DownloadCall {
  std::string url, checksumValue, checksumType, endpointID;
  utils::Headers headers;
};

// Every lookup is recorded as "TYPE value url" and answered with `answer`; every Download call is
// recorded. The mutex is there because downloads are started from background tasks, which is why
// Downloads() first waits for them to go idle.
class FakeManager : public downloadmanager::DownloadManagerDal {
 public:
  // The default answer has no location and status "DoesNotExists", which sends a request into the
  // download path with a 404.
  downloadmanager::FileLookup answer{"", "DoesNotExists"};
  bool inCache = false;

  void BlacklistPackage(const downloader::Response&, const std::string&, const std::string&,
                        const std::string&, int64_t) override {}
  void Download(const std::string& url, const std::string& checksumValue, const std::string& checksumType,
                const std::string& endpointID, const utils::Headers& headers) override {
    std::lock_guard<std::mutex> l(mu);
    downloads.push_back({url, checksumValue, checksumType, endpointID, headers});
  }
  // inCache true makes a forced request on a blacklisted package stay 422 with no new download, as
  // the "forced while this url runs" row shows.
  bool IsExistsInCache(const std::string&, const std::string&) override { return inCache; }
  downloadmanager::FileLookup IsFileExists(const std::string& url, const std::string& checksumValue,
                                           const std::string& checksumType, const std::string&) override {
    std::lock_guard<std::mutex> l(mu);
    lookups.push_back(checksumType + " " + checksumValue + " " + url);
    return answer;
  }
  void ResumeDownloads() override {}
  void UpdatePackageServeCount(Channel<std::string>&) override {}
  void UpdatePackageServeCount(Channel<std::string>&, const CancelToken&) override {}

  std::vector<DownloadCall> Downloads() {
    EXPECT_TRUE(downloadmanager::BackgroundTasks().WaitIdleFor(10s));
    std::lock_guard<std::mutex> l(mu);
    return downloads;
  }

  std::mutex mu;
  std::vector<DownloadCall> downloads;
  std::vector<std::string> lookups;
};

// Statistics are kept in memory by EndpointId, and Add goes through Update, so both count as
// writes. While a test holds `gate` closed, writes wait up to 10 s. A set failGet makes every read
// fail, and a missing row reads as kNotFound.
class ClientTable : public testsupport::StubGatewayDb {
 public:
  Error AddClientStatistics(const gateway::ClientDetails& r) override { return UpdateClientStatistics(r); }
  Result<gateway::ClientDetails> GetClientStatistics(const std::string& id) override {
    if (failGet) return failGet;
    std::lock_guard<std::mutex> l(mu);
    auto it = rows.find(id);
    if (it == rows.end()) return Result<gateway::ClientDetails>(gateway::ClientDetails{}, Error::New(ErrorKind::kNotFound, "record not found"));
    return it->second;
  }
  Result<uint64_t> SyncPackageRecords(const std::vector<gateway::PackageDetails>&, const std::vector<std::string>&,
                                      std::optional<uint64_t>) override {
    return uint64_t{0};
  }
  Error UpdateClientStatistics(const gateway::ClientDetails& r) override {
    // gate is valid only once a test has given it a future.
    if (gate.valid()) gate.wait_for(std::chrono::seconds(10));
    ++writes;
    std::lock_guard<std::mutex> l(mu);
    rows[r.EndpointId] = r;
    return {};
  }
  std::shared_future<void> gate;
  std::atomic<int> writes{0};
  Error failGet;
  size_t Rows() {
    std::lock_guard<std::mutex> l(mu);
    return rows.size();
  }
  std::mutex mu;
  std::map<std::string, gateway::ClientDetails> rows;
};


constexpr char kURL[] = "http://up.example/pkgs/tool.zip";
constexpr char kSum[] = "abc123";

class DownloadHandlerTest : public ::testing::Test {
 protected:
  // The size and free-space probes are globals, so they are swapped for lambdas that read this
  // fixture's fields, and they are restored in TearDown.
  void SetUp() override {
    auto cfg = std::make_shared<model::Config>();
    cfg->DownloadPath = "/srv/dl";
    // A limit of 20000 MB is the base for the size table in SizeAndSpaceChecks.
    cfg->MaxAllowedSizeInMBInt = 20000;
    server.Cfg = cfg;
    server.Logger = log;
    server.DownloadManagerFactoryImpl = manager;
    // MD5 is the service used to digest the URL for the NONE checksum type.
    server.ChecksumServiceImpl = checksumchoice::GetService("MD5");
    server.errorDal = reporter;
    server.DBGatewayHandle = clients;
    savedSize = utils::DownloadSize;
    savedFree = utils::GetDiskSpaceFreeByPath;
    utils::DownloadSize = [this](const std::string&) -> Result<int64_t> {
      if (sizeErr) return sizeErr;
      return size;
    };
    utils::GetDiskSpaceFreeByPath = [this](const std::string&) -> Result<uint64_t> {
      if (freeErr) return freeErr;
      return freeBytes;
    };
  }
  void TearDown() override {
    // Waiting for background work first keeps any task from calling the swapped lambdas, which
    // capture this fixture, after they are restored.
    EXPECT_TRUE(downloadmanager::BackgroundTasks().WaitIdleFor(10s));
    utils::DownloadSize = savedSize;
    utils::GetDiskSpaceFreeByPath = savedFree;
  }

  Request Req(std::vector<std::pair<std::string, std::string>> headers, std::string method = "GET") {
    Request r;
    r.Method = std::move(method);
    r.Target = r.Path = "/download/";
    r.RemoteAddr = "127.0.0.1:5000";
    for (auto& [k, v] : headers) r.Headers.Add(k, v);
    return r;
  }
  // Extra headers replace a base header of exactly the same name, or are appended. For example,
  // {"hostName", ""} empties the host name.
  Request Good(std::vector<std::pair<std::string, std::string>> extra = {}) {
    std::vector<std::pair<std::string, std::string>> h = {
        {"url", kURL}, {"checksumType", "sha256"}, {"checksumValue", kSum}, {"endpointID", "e1"}, {"hostName", "h1"}};
    for (auto& e : extra) {
      bool replaced = false;
      for (auto& [k, v] : h) {
        if (k == e.first) v = e.second, replaced = true;
      }
      if (!replaced) h.push_back(e);
    }
    return Req(h);
  }
  // Runs the handler in this thread and returns the reply it wrote.
  ResponseWriter Run(const Request& r) {
    ResponseWriter w;
    download(server, w, r);
    return w;
  }

  std::shared_ptr<testsupport::CaptureLog> log = std::make_shared<testsupport::CaptureLog>();
  std::shared_ptr<FakeManager> manager = std::make_shared<FakeManager>();
  std::shared_ptr<ClientTable> clients = std::make_shared<ClientTable>();
  std::shared_ptr<testsupport::FakeReporter> reporter = std::make_shared<testsupport::FakeReporter>();
  DownloadServices server;
  // By default the package is 1000 bytes and 1 TiB is free, so the size and space checks pass.
  int64_t size = 1000;
  Error sizeErr;
  uint64_t freeBytes = 1ull << 40;
  Error freeErr;
  decltype(utils::DownloadSize) savedSize;
  decltype(utils::GetDiskSpaceFreeByPath) savedFree;
};

// The expected bodies are a PackageStatus JSON object followed by a newline.
std::string Json(std::string_view status, int code, std::string_view message) {
  return gateway::PackageStatus{std::string(status), code, std::string(message)}.ToJSON() + "\n";
}

// Each bad header is answered before any lookup or statistics write. The messages show that
// forceDownload is parsed as a strict boolean and that "sha256" is reported upper-cased as SHA256.
TEST_F(DownloadHandlerTest, HeaderErrorsAreRefusedBeforeAnythingIsRecorded) {
  struct Case {
    const char* name;
    Request req;
    int code;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"bad force flag", Good({{"forceDownload", "yes"}}), 400,
       Json("InvalidForceDownload", 400,
            "Failed to convert forceDownload flag to boolean with error: ParseBool: parsing \"yes\": invalid syntax")},
      {"unsupported type", Good({{"checksumType", "SHA-256"}}), 412,
       Json("DoesNotExists", 412,
            "checksum validation failed for checksumType: SHA-256 checksumValue abc123 with error: unsupported "
            "checksum type: SHA-256")},
      {"no host name", Good({{"hostName", ""}}), 412,
       Json("DoesNotExists", 412,
            "invalid parameter passed in request header url: http://up.example/pkgs/tool.zip endpointID: e1 "
            "hostName:  ")},
      {"no url", Good({{"url", ""}}), 412,
       Json("DoesNotExists", 412, "invalid parameter passed in request header url:  endpointID: e1 hostName: h1 ")},
      {"no checksum value", Good({{"checksumValue", ""}}), 412,
       Json("DoesNotExists", 412,
            "invalid parameter passed in request header for checksumType SHA256 checksumValue: ")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseWriter w = Run(c.req);
    EXPECT_EQ(w.Status(), c.code);
    EXPECT_EQ(w.Body(), c.body);
    EXPECT_EQ(w.Headers().Get("Content-Type"), "application/json");
  }
  // Waiting for idle makes sure no late background write could still add a row.
  ASSERT_TRUE(downloadmanager::BackgroundTasks().WaitIdleFor(10s));
  EXPECT_EQ(clients->Rows(), 0u);
  EXPECT_TRUE(manager->lookups.empty());
}

// All five replies are 302 while no write can land, so answering does not wait for the time stamp.
// Once the gate opens, e1 and e2 each have one row.
TEST_F(DownloadHandlerTest, RequestTimesAreStampedWithoutHoldingTheReplyUp) {
  // Replies go out while the database cannot write at all.
  std::promise<void> open;
  clients->gate = open.get_future().share();
  manager->answer = {"/file//srv/dl/SHA256/abc123/tool.zip", "Downloaded"};
  for (auto id : {"e1", "e2", "e1", "e1", "e2"}) {
    EXPECT_EQ(Run(Good({{"endpointID", id}})).Status(), 302);
  }
  EXPECT_EQ(clients->writes.load(), 0);
  open.set_value();
  ASSERT_TRUE(downloadmanager::BackgroundTasks().WaitIdleFor(10s));
  EXPECT_EQ(clients->Rows(), 2u);
  // Requests of one client that wait for the same write share it.
  EXPECT_LE(clients->writes.load(), 4);
  const auto stats = clients->GetClientStatistics("e1").value().GetStatistics().value();
  EXPECT_GT(stats.LastRequestedTimeStampUTC, Time::FromUnixNano(0));
  // Stamping the request time adds no served bytes.
  EXPECT_EQ(stats.TotalBytesServed, 0);

  // When the statistics row cannot be read, the reply is still 302 and the failure is only logged.
  clients->failGet = Error::New("database is locked");
  EXPECT_EQ(Run(Good({{"endpointID", "e3"}})).Status(), 302);
  ASSERT_TRUE(downloadmanager::BackgroundTasks().WaitIdleFor(10s));
  EXPECT_TRUE(log->Has("ERROR e3 ErrClientStats Failed to update clients lastRequestedTime, endpointID: e3, error: "
                       "database is locked  "));
}

// checksumValue must be one plain path segment: not "." or "..", and without a slash, backslash or
// control character. The URL must use http or https, in any case, and must not end in "." or "..".
// Refused rows get 412 before any lookup. Accepted rows reach one lookup and, with the default
// answer, a 404.
TEST_F(DownloadHandlerTest, PathSafetyTable) {
  struct Case {
    const char* checksumValue;
    const char* url;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"..", kURL, true},
      {".", kURL, true},
      {"a/b", kURL, true},
      {"a\\b", kURL, true},
      {"a\tb", kURL, true},
      {"../../etc", kURL, true},
      {"abc", "ftp://up.example/tool.zip", true},
      {"abc", "file:///etc/passwd", true},
      {"abc", "/local/tool.zip", true},
      {"abc", "http://up.example/pkgs/..", true},
      {"abc", "http://up.example/pkgs/.", true},
      {"abc", "HTTPS://up.example/pkgs/tool.zip", false},
      {"abc", "http://up.example/pkgs/..tool", false},
      {"abc", "http://up.example/pkgs/", false},
      {"abc", "http://up.example/get?name=tool.zip", false},
      {"...", kURL, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.checksumValue) + " " + c.url);
    manager->lookups.clear();
    ResponseWriter w = Run(Good({{"checksumValue", c.checksumValue}, {"url", c.url}}));
    if (c.refused) {
      EXPECT_EQ(w.Status(), 412);
      auto body = gateway::PackageStatus::FromJSON(w.Body());
      ASSERT_TRUE(body.ok());
      EXPECT_EQ(body->Status, "DoesNotExists");
      EXPECT_NE(body->Message.find("invalid parameter passed in request header"), std::string::npos);
      EXPECT_TRUE(manager->lookups.empty());
    } else {
      EXPECT_EQ(w.Status(), 404);
      EXPECT_EQ(manager->lookups.size(), 1u);
    }
  }
  // The NONE type keys by a digest of the URL: whatever checksumValue says
  // is ignored.
  ResponseWriter w = Run(Good({{"checksumType", ""}, {"checksumValue", "../.."}}));
  // The 404 shows the request got past the path checks.
  EXPECT_EQ(w.Status(), 404);
}

// With forceDownload set to "TRUE", "1" or "true", a Blacklisted or Downloading package starts a
// new download and answers 404 with its status. An unknown status, or Downloaded without a
// location, gives 500. The download count is the difference across each row, read after background
// work is idle.
TEST_F(DownloadHandlerTest, StatusDecisions) {
  struct Case {
    const char* name;
    std::string status;
    std::string location;
    std::string force;
    bool inCache;
    int code;
    std::string body;
    size_t downloads;
  };
  const std::string being = "package is being downloaded";
  const std::vector<Case> cases = {
      {"downloading", "Downloading", "", "", false, 404, Json("Downloading", 404, being), 0},
      {"blacklisted", "Blacklisted", "", "", false, 422, Json("Blacklisted", 422, "package is black listed"), 0},
      {"forced blacklisted", "Blacklisted", "", "TRUE", false, 404, Json("Blacklisted", 404, being), 1},
      {"forced while this url runs", "Blacklisted", "", "1", true, 422,
       Json("Blacklisted", 422, "package is black listed"), 0},
      {"forced downloading elsewhere", "Downloading", "", "true", false, 404, Json("Downloading", 404, being), 1},
      {"unknown status", "Weird", "", "", false, 500, Json("DoesNotExists", 500, "something went wrong"), 0},
      {"new package", "DoesNotExists", "", "false", false, 404, Json("DoesNotExists", 404, being), 1},
      {"downloaded without location", "Downloaded", "", "", false, 500,
       Json("DoesNotExists", 500, "something went wrong"), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    manager->answer = {c.location, c.status};
    manager->inCache = c.inCache;
    const size_t before = manager->Downloads().size();
    ResponseWriter w = Run(c.force.empty() ? Good() : Good({{"forceDownload", c.force}}));
    EXPECT_EQ(w.Status(), c.code);
    EXPECT_EQ(w.Body(), c.body);
    EXPECT_EQ(manager->Downloads().size() - before, c.downloads);
  }
  ASSERT_TRUE(downloadmanager::BackgroundTasks().WaitIdleFor(10s));
  // Every row uses endpoint e1, so only one statistics row exists.
  EXPECT_EQ(clients->Rows(), 1u);
  EXPECT_TRUE(log->Has("INFO e1 starting to force download endpointID: e1 checksum: abc123 url: " +
                       std::string(kURL) + " "));
}

TEST_F(DownloadHandlerTest, DownloadedPackageIsRedirectedEvenWhenForced) {
  for (std::string force : {"", "True"}) {
    manager->answer = {"/file//srv/dl/SHA256/abc123/tool.zip", "Downloaded"};
    ResponseWriter w = Run(Good({{"forceDownload", force}}));
    EXPECT_EQ(w.Status(), 302);
    // The stored "/file//srv/..." location is redirected with the doubled slash collapsed, and
    // forcing never downloads a package that is already downloaded.
    EXPECT_EQ(w.Headers().Get("Location"), "/file/srv/dl/SHA256/abc123/tool.zip");
    EXPECT_NE(w.Body().find("<a href=\"/file/srv/dl/SHA256/abc123/tool.zip\">Found</a>"), std::string::npos);
  }
  EXPECT_TRUE(manager->Downloads().empty());
  // Names that a URL path cannot carry as they are still reach the file.
  manager->answer = {"/file//srv/dl/MD5/x/my pkg#1%.zip", "Downloaded"};
  ResponseWriter w = Run(Good());
  // The space, '#' and '%' in the file name are percent-escaped as %20, %23 and %25.
  EXPECT_EQ(w.Headers().Get("Location"), "/file/srv/dl/MD5/x/my%20pkg%231%25.zip");
}

// Both "none" and an empty type mean NONE. The value sent is replaced by the MD5 of the URL text,
// which keys both the lookup and the download.
TEST_F(DownloadHandlerTest, NoneTypeIsKeyedByTheDigestOfTheURL) {
  ResponseWriter w = Run(Good({{"checksumType", "none"}, {"checksumValue", "ignored"}}));
  EXPECT_EQ(w.Status(), 404);
  const std::string md5 = checksum::CalculateText(*server.ChecksumServiceImpl, kURL).value();
  ASSERT_EQ(manager->lookups.size(), 1u);
  EXPECT_EQ(manager->lookups[0], "NONE " + md5 + " " + kURL);
  auto calls = manager->Downloads();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].checksumValue, md5);
  EXPECT_EQ(calls[0].checksumType, "NONE");

  // Without a checksum service the digest cannot be made, so the reply is 500.
  server.ChecksumServiceImpl = nullptr;
  w = Run(Good({{"checksumType", ""}}));
  EXPECT_EQ(w.Status(), 500);
  EXPECT_EQ(w.Body(), Json("DoesNotExists", 500, "something went wrong"));
}

TEST_F(DownloadHandlerTest, DownloadGetsACopyOfTheClientHeaders) {
  // Header names reach the download in canonical case ("checksumType" becomes "Checksumtype"), and
  // repeated values are kept in order. Connection-level headers and headers that would change the
  // upstream bytes are dropped.
  Request r = Good({{"X-Token", "secret"},
                    {"accept-language", "en"},
                    {"X-Multi", "1"},
                    {"Host", "gw:8080"},
                    {"Content-Length", "0"},
                    {"Connection", "keep-alive"},
                    {"Transfer-Encoding", "chunked"},
                    {"Keep-Alive", "5"},
                    {"Upgrade", "x"},
                    {"TE", "trailers"},
                    {"Trailer", "x"},
                    // These would change the bytes the upstream sends.
                    {"Accept-Encoding", "gzip"},
                    {"range", "bytes=0-9"},
                    {"If-Range", "\"e1\""},
                    {"If-Match", "\"e1\""},
                    {"If-None-Match", "\"e1\""},
                    {"If-Modified-Since", "Wed, 21 Oct 2015 07:28:00 GMT"},
                    {"If-Unmodified-Since", "Wed, 21 Oct 2015 07:28:00 GMT"}});
  r.Headers.Add("X-Multi", "2");
  {
    ResponseWriter w = Run(r);
    EXPECT_EQ(w.Status(), 404);
  }
  // Resetting the request shows the download works from its own copy of the headers.
  r = Request();  // the request is gone before the download reads the headers
  auto calls = manager->Downloads();
  ASSERT_EQ(calls.size(), 1u);
  const utils::Headers want = {{"Url", {kURL}},         {"Checksumtype", {"sha256"}}, {"Checksumvalue", {kSum}},
                               {"Endpointid", {"e1"}},  {"Hostname", {"h1"}},         {"X-Token", {"secret"}},
                               {"Accept-Language", {"en"}}, {"X-Multi", {"1", "2"}}};
  EXPECT_EQ(calls[0].headers, want);
  EXPECT_EQ(calls[0].url, kURL);
  // The type passed on is upper-cased.
  EXPECT_EQ(calls[0].checksumType, "SHA256");
  EXPECT_EQ(calls[0].endpointID, "e1");
}

// 20001 MiB is 20001 × 1048576 = 20972568576 bytes and is refused; one byte less is still 20000
// whole MiB and passes. A negative limit disables the check, and free space equal to the size is
// enough. A probe that fails only warns, and the download goes ahead.
TEST_F(DownloadHandlerTest, SizeAndSpaceChecks) {
  struct Case {
    const char* name;
    int64_t limit;
    int64_t size;
    Error sizeErr;
    uint64_t free;
    Error freeErr;
    int code;
    std::string status;
    std::string message;
  };
  const std::string pre = std::string("endpointID e1 downloading url ") + kURL + " from gateway - ";
  const std::vector<Case> cases = {
      {"one byte under 20001 MiB", 20000, 20972568575, {}, 1ull << 50, {}, 404, "DoesNotExists", ""},
      {"exactly 20001 MiB", 20000, 20972568576, {}, 1ull << 50, {}, 500, "DownloadSizeTooLarge",
       pre + "download package size is 20001MB, MaxAllowed size is 20000MB"},
      {"negative limit never refuses", -5, 20972568576, {}, 1ull << 50, {}, 404, "DoesNotExists", ""},
      {"free space equal", 20000, 4096, {}, 4096, {}, 404, "DoesNotExists", ""},
      {"free space one byte short", 20000, 4096, {}, 4095, {}, 500, "NotEnoughDiscSpace",
       pre + "gateway does not have enough space to fetch package, disc space free 4095 bytes, package size 4096 bytes"},
      {"size unknown", 20000, 0, Error::New("Status 405 Method Not Allowed"), 0, {}, 404, "DoesNotExists", ""},
      {"free space unknown", 20000, 4096, {}, 0, Error::New("statfs failed"), 404, "DoesNotExists", ""},
  };
  size_t reports = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets its own copy of the config with only the limit changed.
    auto cfg = std::make_shared<model::Config>(*server.Cfg);
    cfg->MaxAllowedSizeInMBInt = c.limit;
    server.Cfg = cfg;
    size = c.size;
    sizeErr = c.sizeErr;
    freeBytes = c.free;
    freeErr = c.freeErr;
    const size_t before = manager->Downloads().size();
    ResponseWriter w = Run(Good());
    EXPECT_EQ(w.Status(), c.code);
    if (c.code == 500) {
      EXPECT_EQ(w.Body(), Json(c.status, 500, c.message));
      EXPECT_EQ(manager->Downloads().size(), before);
      ++reports;
      // Every 500 is also sent to the reporter once, so its count grows by one for each refused
      // row.
      ASSERT_EQ(reporter->Sent().size(), reports);
      EXPECT_EQ(reporter->Sent().back(), "GATEWAY-PLUGIN " + c.status + " : " + c.message);
      EXPECT_TRUE(log->Has("ERROR e1 " + c.status + " " + c.message));
    } else {
      EXPECT_EQ(w.Body(), Json("DoesNotExists", 404, "package is being downloaded"));
      EXPECT_EQ(manager->Downloads().size(), before + 1);
    }
  }
  EXPECT_TRUE(log->Has(
      "WARN e1 Download size could not be determined, but will attempt download: Status 405 Method Not Allowed"));
  EXPECT_TRUE(log->Has("WARN e1 Disc Space Free could not be determined, but will attempt download: statfs failed"));
}

// An upper-case digest is lower-cased before the lookup and the download, so both cases name one
// package.
TEST_F(DownloadHandlerTest, ADigestInEitherCaseNamesOnePackage) {
  ResponseWriter w = Run(Good({{"checksumValue", "ABC123"}}));
  EXPECT_EQ(w.Status(), 404);
  ASSERT_EQ(manager->lookups.size(), 1u);
  EXPECT_EQ(manager->lookups[0], std::string("SHA256 abc123 ") + kURL);
  auto calls = manager->Downloads();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].checksumValue, "abc123");
}

// Fails every transfer once let through.
class GatedDownloader : public downloader::Service {
 public:
  explicit GatedDownloader(std::shared_future<void> gate) : gate_(std::move(gate)) {}
  downloader::Response Download(downloader::Config& config) override {
    gate_.wait_for(10s);
    downloader::Response r;
    r.Destination = config.DownloadLocation + "/.";
    r.Error = Error::New("refused");
    r.ErrorCode = "RequestExecutionFailed";
    return r;
  }

 private:
  std::shared_future<void> gate_;
};

// Other clients must not be told "Blacklisted" (a final answer) about a
// package whose forced download is under way: neither while its size is
// probed nor while it waits for a download worker.
TEST_F(DownloadHandlerTest, AForcedDownloadIsDownloadingForOthersWhileProbedAndQueued) {
  namespace fs = std::filesystem;
  // The directory is named by process id, and it is removed both before and after the test.
  const fs::path dir = fs::temp_directory_path() / ("handler-forced-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  auto cfg = std::make_shared<model::Config>(*server.Cfg);
  cfg->DownloadPath = (dir / "download").string();
  cfg->DownloadRetry = 1;
  server.Cfg = cfg;
  // The real catalogue holds a deleted, Blacklisted record for this package, so a plain request
  // gets 422.
  auto catalogue = cache::NewCacheDb(nullptr, cfg, nullptr);
  ASSERT_FALSE(catalogue->Init());
  gateway::PackageDetails rec;
  rec.Checksum = kSum;
  rec.HashAlgorithm = "SHA256";
  rec.RequestedURL = kURL;
  rec.FileLocation = downloadmanager::getAbsolutePath(cfg->DownloadPath, "SHA256", kSum, kURL);
  rec.DownloadTimeStampUTC = rec.LastAccessedTimeStampUTC = Time::Now();
  rec.Status = "Blacklisted";
  rec.Deleted = true;
  rec.DownloadPath = cfg->DownloadPath;
  ASSERT_FALSE(catalogue->AddPackageRecord(rec, {}));

  std::promise<void> probed, worked;
  std::shared_future<void> probeGate = probed.get_future().share(), workerGate = worked.get_future().share();
  CancelToken stop = CancelToken::Root();
  // One worker only. The first job keeps it busy until workerGate opens, so the forced download
  // has to queue.
  auto executor = std::make_shared<downloadmanager::DownloadExecutor>(1, stop);
  ASSERT_TRUE(executor->Submit([workerGate] { workerGate.wait_for(10s); }));  // the only worker is busy
  ASSERT_TRUE(testsupport::Eventually([&] { return executor->Running() == 1; }));
  downloadmanager::Parts parts;
  parts.Cfg = cfg;
  parts.Logger = log;
  parts.GatewayDbFactoryImpl = catalogue;
  // The downloader waits on the same gate, so the forced attempt fails only after the worker is
  // released.
  parts.downloader = std::make_shared<GatedDownloader>(workerGate);
  parts.DownloadingCache = cache::NewDownloadingCacheForTest(log);
  parts.Executor = executor;
  parts.Stop = stop;
  server.DownloadManagerFactoryImpl = downloadmanager::NewDownloadManager(parts);

  std::atomic<bool> probing{false};
  // The probe marks that it has started, then blocks until `probed` is set, holding the forced
  // request mid-probe.
  utils::DownloadSize = [&probing, probeGate](const std::string&) -> Result<int64_t> {
    probing = true;
    probeGate.wait_for(10s);
    return 1000;
  };
  const std::string being = "package is being downloaded";
  EXPECT_EQ(Run(Good()).Status(), 422);
  // The forced request runs on its own thread because it blocks inside the size probe.
  std::thread forced([&] { EXPECT_EQ(Run(Good({{"forceDownload", "true"}})).Body(), Json("Blacklisted", 404, being)); });
  ASSERT_TRUE(testsupport::Eventually([&] { return probing.load(); }, 10s));
  EXPECT_EQ(Run(Good()).Body(), Json("Downloading", 404, being)) << "while the size is probed";
  probed.set_value();
  forced.join();
  // Once the probe returns, the forced download waits behind the busy worker.
  EXPECT_EQ(executor->Queued(), 1u);
  EXPECT_EQ(Run(Good()).Body(), Json("Downloading", 404, being)) << "while queued";
  worked.set_value();
  ASSERT_TRUE(executor->WaitIdleFor(20s));
  // With DownloadRetry at 1, the failed attempt leaves the package blacklisted, so plain requests
  // get 422 again.
  EXPECT_EQ(Run(Good()).Status(), 422) << "blacklisted again after the forced attempt failed";
  fs::remove_all(dir);
}

}  // namespace
}  // namespace fenwary::server
