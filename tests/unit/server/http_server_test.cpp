// The package HTTP server over real loopback sockets.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <regex>

#include "common/runtime/paths.h"
#include "src/cache/cache_db_impl.h"
#include "tests/support/fault_env.h"
#include "tests/support/loopback.h"
#include "tests/unit/server/test_support.h"

namespace fenwary::server {
namespace {

using testing::Client;
using testing::Eventually;
using testing::CaptureLog;
using testing::FakeReporter;
using testing::RawResponse;
using testing::Rows;
using testing::Stats;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

namespace fs = std::filesystem;

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the counter keep directories apart across parallel test processes and
    // across tests in one process. For example, pid 4242 and a third test give gw-server-4242-2.
    dir_ = fs::temp_directory_path() /
           ("gw-server-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::create_directories(dir_ / "dl");
    cfg_ = std::make_shared<model::Config>();
    cfg_->Hostname = "127.0.0.1";
    // Port 0 makes the kernel pick a free port. Start reads the real one back into port_.
    cfg_->Port = 0;
    // This is the per-client, per-path limit. The tests see it echoed as "100.00" in
    // X-Rate-Limit-Limit.
    cfg_->MaxConcurrentRequests = 100;
    cfg_->DownloadPath = (dir_ / "dl").string();
    // The database file lives inside dir_, so TearDown's remove_all deletes it too. A second
    // handle opened on the same path sees only what the server has written.
    db_ = testing::MakeClientDb((dir_ / "gateway_db.db").string());
  }

  void TearDown() override {
    // The server must stop before its directory and database file are removed under it.
    Stop();
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    fs::remove_all(dir_, ec);
  }

  // Builds the server from cfg_ and runs StartHTTPServer on a thread.
  void Start() {
    // Every field is filled in before the thread starts, since StartHTTPServer reads them on that
    // thread. A test that changes settings_ between Stop and Start gets the new values on the next
    // Start.
    server_ = std::make_unique<HTTPServer>();
    server_->Cfg = cfg_;
    server_->Logger = log_;
    server_->DBGatewayHandle = db_;
    server_->errorDal = reporter_;
    server_->Settings = settings_;
    server_->download = download_;
    server_->Catalogue = catalogue_;
    server_->Env = env_;
    // A fresh child token on each Start keeps a token cancelled by an earlier Stop from ending the
    // new server at once.
    ctx_ = CancelToken::Root().Derive();
    // Resetting this keeps the wait below from seeing a true left over from a previous run.
    returned_ = false;
    runner_ = std::thread([this] {
      server_->StartHTTPServer(ctx_);
      // This is set whether StartHTTPServer came back after a cancel or because it could not
      // listen.
      returned_ = true;
    });
    // The wait ends either when a port is bound or when the server has already returned. The
    // second case is how a failed listen shows, and port_ then stays 0. The ASSERT here only
    // leaves Start, not the test.
    ASSERT_TRUE(Eventually([&] { return server_->ListeningPortForTest() != 0 || returned_; }));
    port_ = server_->ListeningPortForTest();
  }

  void Stop() {
    // TearDown always calls Stop, even when Start never ran or Stop already ran.
    if (!server_) return;
    // Cancelling first lets StartHTTPServer return; otherwise the join would wait on a running
    // server.
    ctx_.Cancel();
    // Some tests join runner_ themselves before TearDown calls Stop.
    if (runner_.joinable()) runner_.join();
    server_.reset();
  }

  std::string MakeFile(const std::string& rel, const std::string& content) {
    fs::path p = dir_ / "dl" / rel;
    fs::create_directories(p.parent_path());
    // The temporary stream is closed at the end of the statement, so the bytes are on disk before
    // the path is returned. Binary mode writes them unchanged.
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }

  // A sparse file of `size` bytes whose first bytes are `start`.
  std::string MakeSparse(const std::string& rel, int64_t size, const std::string& start) {
    // The file holds just `start` at this point.
    std::string p = MakeFile(rel, start);
    // Extending with truncate leaves a hole, so every byte after `start` reads as zero without
    // using disk space. For example, a 150 MiB + 7 file whose first 3 bytes are given costs only a
    // few blocks.
    EXPECT_EQ(::truncate(p.c_str(), size), 0);
    return p;
  }

  // The counter is shared by every fixture instance because gtest builds a new fixture for each
  // test.
  static inline int counter_ = 0;
  fs::path dir_;
  std::shared_ptr<model::Config> cfg_;
  // Captures every log line so tests can check them with Has, Count and Dump.
  std::shared_ptr<CaptureLog> log_ = std::make_shared<CaptureLog>();
  dal::GatewayDbPtr db_;
  // Records what the server sends as error reports, read back through Sent.
  std::shared_ptr<FakeReporter> reporter_ = std::make_shared<FakeReporter>();
  ServerSettings settings_;
  // Empty by default. With no handler the /download paths get the 501 "invalid url!" reply.
  DownloadHandler download_;
  // Null unless a test builds a catalogue. Without one, the ETag is made from size and time.
  std::shared_ptr<cache::CacheDb> catalogue_;
  // Lets a test make file reads fail at a chosen point.
  std::shared_ptr<testsupport::FaultEnv> env_ = std::make_shared<testsupport::FaultEnv>();
  std::unique_ptr<HTTPServer> server_;
  // Only a placeholder until Start derives a cancellable child.
  CancelToken ctx_ = CancelToken::Root();
  std::thread runner_;
  // Atomic because the runner thread writes it while the test thread polls it.
  std::atomic<bool> returned_{false};
  int port_ = 0;
};

// Every reply, including redirects and errors, must carry the wildcard CORS header and echo the
// request's endpointID. The echo is empty when the request had none.
void ExpectCommonHeaders(const RawResponse& r, const std::string& endpointID) {
  EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*") << r.statusLine;
  EXPECT_TRUE(r.HasHeader("EndpointId")) << r.statusLine;
  EXPECT_EQ(r.Header("EndpointId"), endpointID);
}

TEST_F(ServerTest, HealthReportsUptimeAndRequestIsLogged) {
  Start();
  Client c(port_);
  RawResponse r = c.Do("GET", "/health", {{"endpointID", "E-1"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  // The JSON body is expected to end with a newline, which is cut off before the regex.
  ASSERT_TRUE(r.body.ends_with("\n"));
  const std::string json = r.body.substr(0, r.body.size() - 1);
  // MatchesRegex must match the whole string, so the uptime has to be a number followed by one of
  // these units and nothing else.
  EXPECT_THAT(json, MatchesRegex(R"re(\{"code":200,"message":"gateway server uptime: [0-9.]+(ms|µs|ns|s)"\})re"));
  ExpectCommonHeaders(r, "E-1");
  EXPECT_EQ(r.Header("X-Rate-Limit-Limit"), "100.00");
  // The request log line may be written after the reply reaches the client, hence the polling.
  EXPECT_TRUE(Eventually([&] {
    return log_->Has("DEBUG E-1 method: GET url: /health address: 127.0.0.1:");
  })) << log_->Dump();
  // The start-up log shows the configured port 0, not the port the kernel picked.
  EXPECT_TRUE(log_->Has("INFO GATEWAY-PLUGIN starting HTTP Server: 127.0.0.1:0"));
}

// health is called directly on a server that was never started, with no socket involved.
TEST_F(ServerTest, HealthBeforeStartIsServiceNotWorking) {
  HTTPServer s;
  s.Logger = log_;
  ResponseWriter w;
  s.health(w, Request{});
  EXPECT_EQ(w.Status(), 503);
  EXPECT_EQ(w.Body(), "{\"code\":503,\"message\":\"Service is not working\"}\n");
}

TEST_F(ServerTest, UnroutedPathsRedirectsAndDownloadWithoutHandler) {
  Start();
  Client c(port_);
  // None of these has a route while download_ is empty, so each gets the same 501 JSON body.
  for (std::string path : {"/a/b", "/download/", "/download/x", "/download"}) {
    RawResponse r = c.Do("GET", path);
    EXPECT_EQ(r.status, 501) << path;
    EXPECT_EQ(r.body, "{\"status\":\"DoesNotExists\",\"code\":501,\"message\":\"invalid url!\"}\n")
        << path;
    ExpectCommonHeaders(r, "");
  }
  // "/file" without its trailing slash is redirected to "/file/", and the query string is kept.
  RawResponse moved = c.Do("GET", "/file?x=1");
  EXPECT_EQ(moved.status, 301);
  EXPECT_EQ(moved.Header("Location"), "/file/?x=1");
  EXPECT_EQ(moved.body, "<a href=\"/file/?x=1\">Moved Permanently</a>.\n\n");
  ExpectCommonHeaders(moved, "");
  // The ".." is cleaned by the router into a redirect to /health. Unlike the GET redirect above,
  // this PUT gets an empty body.
  RawResponse cleaned = c.Do("PUT", "/x/../health", {{"endpointID", "E"}});
  EXPECT_EQ(cleaned.status, 301);
  EXPECT_EQ(cleaned.Header("Location"), "/health");
  EXPECT_EQ(cleaned.body, "");
  ExpectCommonHeaders(cleaned, "E");
}

TEST_F(ServerTest, RateLimitPerClientAndPath) {
  cfg_->MaxConcurrentRequests = 2;
  Start();
  Client c(port_);
  std::vector<RawResponse> got;
  // Three requests in one burst against a limit of 2: the third is expected to be refused within
  // the one-second window echoed in X-Rate-Limit-Duration.
  for (int i = 0; i < 3; ++i) got.push_back(c.Do("GET", "/health", {{"X-Forwarded-For", "9.9.9.9"}}));
  EXPECT_EQ(got[0].status, 200);
  EXPECT_EQ(got[1].status, 200);
  // ASSERT because the body and header checks below only make sense for the 429 reply.
  ASSERT_EQ(got[2].status, 429);
  EXPECT_EQ(got[2].body, "You have reached maximum request limit.");
  EXPECT_EQ(got[2].Header("Content-Type"), "text/plain; charset=utf-8");
  // All three replies, including the refused one, carry the limiter headers and echo the forwarded
  // and remote addresses.
  for (const auto& r : got) {
    EXPECT_EQ(r.Header("X-Rate-Limit-Limit"), "2.00");
    EXPECT_EQ(r.Header("X-Rate-Limit-Duration"), "1");
    EXPECT_EQ(r.Header("X-Rate-Limit-Request-Forwarded-For"), "9.9.9.9");
    EXPECT_THAT(r.Header("X-Rate-Limit-Request-Remote-Addr"), MatchesRegex(R"(127\.0\.0\.1:[0-9]+)"));
    ExpectCommonHeaders(r, "");
  }
  // Same client, another path; another client address, same path.
  EXPECT_EQ(c.Do("GET", "/other").status, 501);
  // A second loopback source address counts as a separate client for /health.
  Client other(port_, std::chrono::seconds(10), "127.0.0.2");
  EXPECT_EQ(other.Do("GET", "/health").status, 200);
  // File requests are never limited and carry no limiter headers.
  MakeFile("f.txt", "x");
  // Four file requests, twice the limit, all succeed, and none carries limiter headers.
  for (int i = 0; i < 4; ++i) {
    // A file URL is "/file" followed by the file's absolute path on disk.
    RawResponse f = c.Do("GET", "/file" + cfg_->DownloadPath + "/f.txt");
    EXPECT_EQ(f.status, 200);
    EXPECT_FALSE(f.HasHeader("X-Rate-Limit-Limit"));
  }
}

// A limit of 0 turns the limiter off. Twenty quick requests all pass, and the header still reads
// "0.00".
TEST_F(ServerTest, ZeroLimitLetsEverythingPass) {
  cfg_->MaxConcurrentRequests = 0;
  Start();
  Client c(port_);
  for (int i = 0; i < 20; ++i) {
    RawResponse r = c.Do("GET", "/health");
    ASSERT_EQ(r.status, 200) << i;
    EXPECT_EQ(r.Header("X-Rate-Limit-Limit"), "0.00");
  }
}

// With ranges switched off: the plain replies, whatever the client asks.
TEST_F(ServerTest, ServesFileWithHeadersAndCountsBytes) {
  cfg_->EnableRangeRequests = false;
  // The explicit length of 4 keeps all four bytes, so the content starts with exactly these bytes
  // followed by 300 'z's.
  std::string zip("PK\x03\x04", 4);
  zip += std::string(300, 'z');
  const std::string path = MakeFile("MD5/abc/pkg.zip", zip);
  const std::string text = MakeFile("MD5/def/notes.txt", "hello text");
  Start();
  Client c(port_);
  // The Range header is ignored here: the reply is the whole 304-byte file with status 200.
  RawResponse r = c.Do("GET", "/file" + path, {{"endpointID", "E"}, {"Range", "bytes=0-1"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, zip);
  EXPECT_EQ(r.Header("Content-Disposition"), "attachment; filename=pkg.zip");
  EXPECT_EQ(r.Header("Content-Type"), "application/zip");
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(zip.size()));
  // None of the range or validator headers is sent while ranges are off.
  for (const char* extra : {"Accept-Ranges", "ETag", "Last-Modified", "Content-Range"}) {
    EXPECT_FALSE(r.HasHeader(extra)) << extra;
  }
  ExpectCommonHeaders(r, "E");

  // If-None-Match is ignored as well, so the body comes back.
  RawResponse t = c.Do("GET", "/file" + text, {{"endpointID", "E"}, {"If-None-Match", "*"}});
  EXPECT_EQ(t.status, 200);
  EXPECT_EQ(t.body, "hello text");
  EXPECT_EQ(t.Header("Content-Type"), "application/octet-stream");

  RawResponse h = c.Do("HEAD", "/file" + path, {{"endpointID", "E"}});
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.Header("Content-Length"), std::to_string(zip.size()));
  // Still usable after the bodiless HEAD reply.
  RawResponse anon = c.Do("GET", "/file" + text);
  EXPECT_EQ(anon.body, "hello text");

  // E is counted for 304 bytes from the GET, 304 from the HEAD, and 10 from the text file, which
  // is 618.
  EXPECT_EQ(Stats(*db_, "E").TotalBytesServed, static_cast<int64_t>(2 * zip.size() + 10));
  EXPECT_EQ(Stats(*db_, "").TotalBytesServed, 10);
  // The INFO line shows the request path including "/file", and the DEBUG line shows the path on
  // disk.
  EXPECT_TRUE(log_->Has("INFO E Serving the file from server, filename: /file" + path));
  EXPECT_TRUE(log_->Has("DEBUG E absolute path of file: " + path));
}

// Bytes that are not all alike, so a wrong offset shows.
std::string Pattern(size_t n) {
  // Starting from a fixed seed gives the same bytes on each call.
  std::string s(n, '\0');
  uint32_t x = 2463534242u;
  for (auto& ch : s) {
    // This is one 32-bit xorshift step, and the low byte of the state becomes the next output
    // byte.
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    ch = static_cast<char>(x);
  }
  return s;
}

TEST_F(ServerTest, ClientStatisticsReachTheFileWhileServingAndAtStop) {
  // The content is 1000 bytes of 'x'.
  const std::string path = MakeFile("MD5/abc/pkg.bin", std::string(1000, 'x'));
  // A second object on the same file sees only what was written to it.
  auto disk = dal::NewGatewayDb(nullptr, sqlite::NewService(sqlite::Config{(dir_ / "gateway_db.db").string()}),
                                cfg_);
  // A 20 ms interval makes the server write client statistics while it is still running.
  settings_.clientStatsInterval = std::chrono::milliseconds(20);
  Start();
  {
    Client c(port_);
    EXPECT_EQ(c.Do("GET", "/file" + path, {{"endpointID", "E"}}).status, 200);
  }
  // Stats polls `disk`, so the count appears only once the periodic write reaches the file.
  EXPECT_TRUE(Eventually([&] { return Stats(*disk, "E").TotalBytesServed == 1000; }));
  Stop();

  // With an hour-long interval, nothing can be written before the Stop below.
  settings_.clientStatsInterval = std::chrono::hours(1);
  Start();
  {
    Client c(port_);
    // The range asks for 100 bytes, and the HEAD after it adds nothing to F's count.
    EXPECT_EQ(c.Do("GET", "/file" + path, {{"endpointID", "F"}, {"Range", "bytes=0-99"}}).status, 206);
    EXPECT_EQ(c.Do("HEAD", "/file" + path, {{"endpointID", "F"}}).status, 200);
  }
  EXPECT_EQ(Stats(*disk, "F").TotalBytesServed, -1);  // held, not yet written
  Stop();
  // Stop writes the held count. It is 100: only the ranged bytes were counted, nothing for the
  // HEAD.
  EXPECT_EQ(Stats(*disk, "F").TotalBytesServed, 100);
}

TEST_F(ServerTest, RangesAndValidatorsOnTheWire) {
  // A 100000-byte pattern; 100000 is 186a0 in hex, the first part of the ETag.
  const std::string data = Pattern(100000);
  const std::string path = MakeFile("MD5/abc/pkg.bin", data);
  Start();
  Client c(port_);

  RawResponse whole = c.Do("GET", "/file" + path, {{"endpointID", "E"}});
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, data);
  EXPECT_EQ(whole.Header("Accept-Ranges"), "bytes");
  EXPECT_EQ(whole.Header("Content-Disposition"), "attachment; filename=pkg.bin");
  const std::string etag = whole.Header("ETag");
  const std::string lastModified = whole.Header("Last-Modified");
  EXPECT_THAT(etag, MatchesRegex("\"186a0-[0-9a-f]+\""));  // size and time: not in the catalogue
  // Last-Modified is expected in the fixed-width HTTP date form, such as "Tue, 05 Mar 2024
  // 10:00:00 GMT".
  EXPECT_THAT(lastModified, MatchesRegex("[A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} "
                                         "[0-9]{2}:[0-9]{2}:[0-9]{2} GMT"));

  // Both ends are inclusive, so 1000-1999 is 1000 bytes starting at offset 1000.
  RawResponse part = c.Do("GET", "/file" + path, {{"endpointID", "E"}, {"Range", "bytes=1000-1999"}});
  EXPECT_EQ(part.statusLine, "HTTP/1.1 206 Partial Content");
  EXPECT_EQ(part.body, data.substr(1000, 1000));
  EXPECT_EQ(part.Header("Content-Range"), "bytes 1000-1999/100000");
  EXPECT_EQ(part.Header("Content-Length"), "1000");
  EXPECT_EQ(part.Header("ETag"), etag);
  EXPECT_EQ(part.Header("Last-Modified"), lastModified);

  // A suffix range: the last 7 bytes, offsets 99993 to 99999. A matching If-Range keeps it a 206.
  RawResponse tail = c.Do("GET", "/file" + path,
                          {{"endpointID", "E"}, {"Range", "bytes=-7"}, {"If-Range", etag}});
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.body, data.substr(100000 - 7));

  // If-Range does not match the current ETag, so the range is dropped and the whole file is sent
  // with status 200.
  RawResponse changed = c.Do("GET", "/file" + path,
                             {{"endpointID", "E"}, {"Range", "bytes=0-9"}, {"If-Range", "\"old\""}});
  EXPECT_EQ(changed.status, 200);
  EXPECT_EQ(changed.body, data);

  RawResponse past = c.Do("GET", "/file" + path, {{"endpointID", "E"}, {"Range", "bytes=100000-"}});
  EXPECT_EQ(past.statusLine, "HTTP/1.1 416 Requested Range Not Satisfiable");
  EXPECT_EQ(past.Header("Content-Range"), "bytes */100000");
  EXPECT_EQ(past.body, "");

  RawResponse head = c.Do("HEAD", "/file" + path, {{"endpointID", "E"}});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Length"), "100000");
  EXPECT_EQ(head.Header("ETag"), etag);

  for (const auto& cond : std::vector<std::pair<std::string, std::string>>{
           {"If-None-Match", "\"x\", " + etag}, {"If-Modified-Since", lastModified}}) {
    ASSERT_TRUE(c.Send("GET", "/file" + path, {{"endpointID", "E"}, cond}));
    RawResponse same;
    ASSERT_TRUE(c.Read(same, true));  // a 304 carries no body
    EXPECT_EQ(same.status, 304) << cond.first;
    EXPECT_EQ(same.Header("ETag"), etag);
    EXPECT_EQ(same.Header("Last-Modified"), lastModified);
    // A 304 carries the validators but no Content-Length.
    EXPECT_FALSE(same.HasHeader("Content-Length"));
  }
  // The connection is still in step after the bodiless replies.
  EXPECT_EQ(c.Do("GET", "/file" + path, {{"Range", "bytes=0-0"}}).body, data.substr(0, 1));

  // Whole file twice, 1000 + 7 ranged bytes; nothing for 416, HEAD and 304.
  EXPECT_EQ(Stats(*db_, "E").TotalBytesServed, 2 * 100000 + 1000 + 7);
  // The single byte of the bytes=0-0 request, sent without endpointID, is counted under the empty
  // endpoint.
  EXPECT_EQ(Stats(*db_, "").TotalBytesServed, 1);
}

TEST_F(ServerTest, RangeFarIntoALargeFileAndTheCatalogueTag) {
  // The offset is 100 MiB + 3 = 104857603 bytes into the file.
  constexpr int64_t kAt = (100LL << 20) + 3;
  // The file sits under SHA256/ab12 in the download directory, matching the hash algorithm and
  // checksum of the record added below.
  const std::string path = MakeSparse("SHA256/ab12/big.bin", kAt + 4096, "head");
  {
    // Opening with in|out keeps the existing file instead of truncating it. "tail" goes at kAt,
    // well inside the 4096 bytes past it, so the size stays kAt + 4096.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(kAt);
    f << "tail";
  }
  // The catalogue shares the server's database. Init and AddPackageRecord return an error value
  // that is empty on success, which is what ASSERT_FALSE checks.
  catalogue_ = cache::NewCacheDb(nullptr, cfg_, db_);
  auto& catalogue = catalogue_;
  ASSERT_FALSE(catalogue->Init());
  gateway::PackageDetails rec;
  rec.Checksum = "ab12";
  rec.HashAlgorithm = "SHA256";
  rec.FileLocation = path;
  rec.DownloadPath = cfg_->DownloadPath;
  rec.Status = std::string(gateway::Downloaded);
  // The recorded size equals the real size, so the catalogue's hash and checksum become the ETag.
  rec.FileSizeInBytes = kAt + 4096;
  ASSERT_FALSE(catalogue->AddPackageRecord(rec, gateway::Transaction{}));
  Start();
  Client c(port_);

  // The range is bytes=104857603-104857606: the four bytes "tail".
  const std::string range = "bytes=" + std::to_string(kAt) + "-" + std::to_string(kAt + 3);
  RawResponse r = c.Do("GET", "/file" + path, {{"Range", range}});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, "tail");
  EXPECT_EQ(r.Header("ETag"), "\"SHA256-ab12\"");

  // A record that no longer matches the file falls back to size and time.
  rec.FileSizeInBytes = 1;
  ASSERT_FALSE(catalogue->UpdatePackageRecord(rec, gateway::Transaction{}));
  // The fallback tag is the size in hex, a dash, and the time in hex.
  EXPECT_THAT(c.Do("HEAD", "/file" + path).Header("ETag"), MatchesRegex("\"[0-9a-f]+-[0-9a-f]+\""));
}

TEST_F(ServerTest, FileErrors) {
  MakeFile("MD5/abc/pkg.zip", "data");
  Start();
  Client c(port_);
  const std::string dl = cfg_->DownloadPath;
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/file" + dl + "/MD5/abc/x", 404,
       R"({"status":"DoesNotExists","code":404,"message":"package x does not exist"})"},
      {"/file" + dl + "/MD5/abc", 404,
       R"({"status":"DoesNotExists","code":404,"message":"package abc does not exist"})"},
      {"/file" + dl + "/", 404,
       R"({"status":"DoesNotExists","code":404,"message":"package  does not exist"})"},
      {"/file/etc/hosts", 400, R"({"status":"DoesNotExists","code":400,"message":"invalid file path"})"},
      {"/file" + dl + "2/x", 400,
       R"({"status":"DoesNotExists","code":400,"message":"invalid file path"})"},
      {"/file" + dl + "/a%00b", 404,
       R"({"status":"DoesNotExists","code":404,"message":"package a\u0000b does not exist"})"},
  };
  for (const auto& k : cases) {
    RawResponse r = c.Do("GET", k.target, {{"endpointID", "E"}});
    EXPECT_EQ(r.status, k.status) << k.target;
    EXPECT_EQ(r.body, k.body + "\n") << k.target;
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    ExpectCommonHeaders(r, "E");
  }
  // A path outside the download directory is also logged at WARN, with the path requested and what
  // it resolves to.
  EXPECT_TRUE(log_->Has("WARN GATEWAY-PLUGIN Requested path /etc/hosts resolves to /etc/hosts"));
  // Climbing out is first cleaned by the router, then refused.
  RawResponse up = c.Do("GET", "/file" + dl + "/../../../etc/hosts");
  EXPECT_EQ(up.status, 301);
  EXPECT_EQ(c.Do("GET", up.Header("Location")).status, 400);
  // None of the failed requests created a statistics row.
  EXPECT_EQ(Rows(*db_), 0u);
}

TEST_F(ServerTest, LargeSparseFileIsServedWhole) {
  constexpr int64_t kSize = (150LL << 20) + 7;
  // The file is 150 MiB + 7 bytes: three given bytes, then zeros.
  const std::string path = MakeSparse("big.bin", kSize, std::string("\x1F\x8B\x08", 3));
  Start();
  // A 30 s timeout leaves room to read the whole 150 MiB over loopback.
  Client c(port_, std::chrono::seconds(30));
  ASSERT_TRUE(c.Send("GET", "/file" + path, {{"endpointID", "big"}}));
  RawResponse r;
  // As the checks below show, Read keeps only the first 16 body bytes and counts the rest in
  // bodyBytes, so the 150 MiB body is never held in memory.
  ASSERT_TRUE(c.Read(r, false, 16));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(kSize));
  // Expected as application/x-gzip, even though the name ends in .bin.
  EXPECT_EQ(r.Header("Content-Type"), "application/x-gzip");
  EXPECT_EQ(c.bodyBytes, static_cast<uint64_t>(kSize));
  EXPECT_EQ(r.body, std::string("\x1F\x8B\x08", 3) + std::string(13, '\0'));
  EXPECT_EQ(Stats(*db_, "big").TotalBytesServed, kSize);
  // The connection stays usable.
  EXPECT_EQ(c.Do("GET", "/health").status, 200);
}

// The server stops writing when the socket buffer fills and goes on when
// the reader drains it: a reader that pauses gets every byte, in order.
TEST_F(ServerTest, APausingReaderGetsTheWholeFileInOrder) {
  // 12 MiB of seeded pseudo-random bytes, so any reordering or loss shows up in the comparison.
  const std::string content = testsupport::PseudoRandomBytes(12 << 20, 7);
  const std::string path = MakeFile("paused.bin", content);
  Start();
  Client c(port_, std::chrono::seconds(30));
  // A 64 KiB receive buffer fills long before 12 MiB arrives, so the server has to wait on a full
  // socket.
  int rcvbuf = 64 << 10;
  ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  ASSERT_TRUE(c.Send("GET", "/file" + path));
  // The pause lets the buffers fill before the client starts reading.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  RawResponse r;
  ASSERT_TRUE(c.Read(r));
  EXPECT_EQ(r.status, 200);
  // EXPECT_TRUE on == instead of EXPECT_EQ keeps a failure from printing two 12 MiB strings.
  EXPECT_TRUE(r.body == content) << "body of " << r.body.size() << " bytes differs";
  EXPECT_EQ(c.Do("GET", "/health").status, 200);
}

TEST_F(ServerTest, DeferredRepliesDoNotStallOtherConnections) {
  // Download decisions run on the network threads; one that must wait (the
  // size probe) defers its reply and finishes it from another thread.
  std::mutex mu;
  std::vector<DeferredReplyPtr> waiting;  // guarded by mu
  // Every /download request defers its reply and parks it in `waiting` without answering.
  download_ = [&](const DownloadServices&, ResponseWriter& w, const Request&) {
    DeferredReplyPtr d = w.Defer();
    // A failing ASSERT here only leaves the handler.
    ASSERT_TRUE(d);
    std::lock_guard<std::mutex> l(mu);
    waiting.push_back(std::move(d));
  };
  // With a single network thread, a deferral that held that thread would make the /health request
  // below hang.
  settings_.ioThreads = 1;
  Start();
  constexpr int kBlocked = 6;
  std::vector<std::unique_ptr<Client>> blocked;
  for (int i = 0; i < kBlocked; ++i) {
    blocked.push_back(std::make_unique<Client>(port_));
    ASSERT_TRUE(blocked.back()->Send("GET", "/download/"));
  }
  // Proceeds only once all six handlers have run and parked their replies.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> l(mu);
    return waiting.size() == kBlocked;
  }));
  // A 5 s client timeout turns a stall into a failed request instead of a hung test.
  Client c(port_, std::chrono::seconds(5));
  EXPECT_EQ(c.Do("GET", "/health").status, 200);
  std::thread finisher([&] {
    std::lock_guard<std::mutex> l(mu);
    for (auto& d : waiting) {
      // The reply is written from a thread that is not a network thread: 404 with the JSON status
      // and message.
      server_->renderResponse(d->Writer(), d->Req(), "Downloading", "package is being downloaded", 404);
      d->Finish();
    }
    // Dropping an unfinished reply would close its connection instead.
    waiting.clear();
  });
  finisher.join();
  for (auto& b : blocked) {
    RawResponse r;
    ASSERT_TRUE(b->Read(r));
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body,
              "{\"status\":\"Downloading\",\"code\":404,\"message\":\"package is being "
              "downloaded\"}\n");
    // Deferred replies carry the limiter headers too. Six requests stay under the limit of 100.
    EXPECT_EQ(r.Header("X-Rate-Limit-Limit"), "100.00");
  }
  // "/download" now has a route: the bare name is redirected.
  EXPECT_EQ(c.Do("GET", "/download").status, 301);
}

TEST_F(ServerTest, SendErrorLogsReportsAndEscapes) {
  HTTPServer s;
  s.Logger = log_;
  s.errorDal = reporter_;
  ResponseWriter w;
  // The URL holds &, < and >, so the JSON escaping can be checked.
  s.sendError("E7", "https://h/p?a=1&b=<2>", "DownloadSizeTooLarge",
              "download package size is 20001MB, MaxAllowed size is 20000MB", w, Request{});
  const std::string msg =
      "endpointID E7 downloading url https://h/p?a=1&b=<2> from gateway - download package size "
      "is 20001MB, MaxAllowed size is 20000MB";
  // The status is 500 even though the error name is DownloadSizeTooLarge.
  EXPECT_EQ(w.Status(), 500);
  EXPECT_EQ(w.Body(),
            "{\"status\":\"DownloadSizeTooLarge\",\"code\":500,\"message\":\"endpointID E7 "
            "downloading url https://h/p?a=1\\u0026b=\\u003c2\\u003e from gateway - download "
            "package size is 20001MB, MaxAllowed size is 20000MB\"}\n");
  EXPECT_TRUE(log_->Has("ERROR E7 DownloadSizeTooLarge " + msg));
  // Exactly one report goes out, prefixed with GATEWAY-PLUGIN and the error name.
  EXPECT_EQ(reporter_->Sent(),
            std::vector<std::string>{"GATEWAY-PLUGIN DownloadSizeTooLarge : " + msg});
}

TEST_F(ServerTest, KeepAliveSurvivesSmallBodiesAndClosesOnLargeOnes) {
  Start();
  Client c(port_);
  // The 5-byte body is read past, so the connection stays open without a Connection header and
  // answers the next GET.
  ASSERT_TRUE(c.SendRaw("POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"));
  RawResponse r;
  ASSERT_TRUE(c.Read(r));
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.HasHeader("Connection"));
  EXPECT_EQ(c.Do("GET", "/health").status, 200);

  Client big(port_);
  // Only the head is sent, announcing a 10 MB body. The server still answers 200 but marks the
  // connection to close.
  ASSERT_TRUE(big.SendRaw("POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000\r\n\r\n"));
  ASSERT_TRUE(big.Read(r));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Connection"), "close");
}

// Heads come whole, a byte at a time or several in one segment; each gets
// its reply, in order. A head the client cuts short gets none.
TEST_F(ServerTest, RequestHeadsInPiecesOrPipelined) {
  Start();
  {
    Client c(port_);
    // Four requests in one write. The POST's 3-byte body must be consumed for the last head to
    // parse. The HTTP/1.0 request asked for keep-alive and gets it echoed.
    ASSERT_TRUE(c.SendRaw("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"
                          "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n"
                          "POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
                          "GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    RawResponse r;
    for (int want : {200, 501, 200, 200}) {
      ASSERT_TRUE(c.Read(r));
      EXPECT_EQ(r.status, want);
    }
    EXPECT_EQ(r.statusLine, "HTTP/1.0 200 OK");
    EXPECT_EQ(r.Header("Connection"), "keep-alive");
  }
  {
    Client c(port_);
    // One byte per write, 1 ms apart, so the head arrives in many segments.
    for (char ch : std::string("GET /health HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n\r\n")) {
      ASSERT_TRUE(c.SendRaw(std::string(1, ch)));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    RawResponse r;
    ASSERT_TRUE(c.Read(r));
    EXPECT_EQ(r.status, 200);
  }
  {
    Client c(port_);
    // A head cut off mid-line, then a half-close: the server closes without replying.
    ASSERT_TRUE(c.SendRaw("GET /health HTTP/1.1\r\nHo"));
    ::shutdown(c.fd(), SHUT_WR);
    EXPECT_TRUE(c.ClosedByPeer());
  }
}

TEST_F(ServerTest, OversizedHeadersGet431AndTheConnectionCloses) {
  Start();
  Client c(port_);
  // A single 70 KiB header line.
  std::string req = "GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70 * 1024, 'a') +
                    "\r\n\r\n";
  c.SendRaw(req);
  RawResponse r;
  ASSERT_TRUE(c.Read(r));
  EXPECT_EQ(r.status, 431);
  EXPECT_EQ(r.Header("Connection"), "close");
  EXPECT_TRUE(c.ClosedByPeer());
}

TEST_F(ServerTest, SlowAndIdleClientsAreDisconnected) {
  // Both time-outs are 300 ms, so each case below should end well within its 3 to 5 s client
  // timeout.
  settings_.readTimeout = std::chrono::milliseconds(300);
  settings_.idleTimeout = std::chrono::milliseconds(300);
  Start();
  Client slow(port_, std::chrono::seconds(5));
  // The head lacks its closing blank line, so it never completes. Only the read time-out can end
  // it.
  ASSERT_TRUE(slow.SendRaw("GET /health HTTP/1.1\r\nHost: x\r\n"));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(slow.ClosedByPeer());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));

  // Trickling bytes does not extend the read time-out.
  Client trickle(port_, std::chrono::seconds(5));
  bool cut = false;
  // One byte every 50 ms for up to 2 s. The connection counts as cut either when a send fails or
  // when the peer has closed it.
  for (int i = 0; i < 40 && !cut; ++i) {
    cut = !trickle.SendRaw("X");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(cut || trickle.ClosedByPeer());

  Client idle(port_, std::chrono::seconds(5));
  // After a finished request the connection idles and is closed by the idle time-out.
  EXPECT_EQ(idle.Do("GET", "/health").status, 200);
  EXPECT_TRUE(idle.ClosedByPeer());
}

TEST_F(ServerTest, StalledFileReaderIsCutAfterWriteTimeout) {
  // A 300 ms write time-out against a client that does not read for 1.5 s.
  settings_.writeTimeout = std::chrono::milliseconds(300);
  const std::string path = MakeSparse("stall.bin", 64LL << 20, "x");
  Start();
  Client c(port_, std::chrono::seconds(10));
  ASSERT_TRUE(c.Send("GET", "/file" + path));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // What the socket buffers held arrives, then the connection ends short.
  RawResponse r;
  // Read returns false when the reply ends short. Some bytes arrive, but fewer than the 64 MiB
  // promised.
  EXPECT_FALSE(c.Read(r, false, 0));
  EXPECT_EQ(r.status, 200);
  EXPECT_GT(c.bodyBytes, 0u);
  EXPECT_LT(c.bodyBytes, 64ULL << 20);
}

// A disk that fails under a package being served cuts that reply; its bytes
// were counted once, before the body, and the server goes on serving.
TEST_F(ServerTest, AnIOErrorReadingAPackageCutsTheReplyAndCountsItOnce) {
  const std::string broken = MakeFile("SHA256/ab/broken.bin", std::string(300000, 'b'));
  const std::string good = MakeFile("SHA256/cd/good.bin", "0123456789");
  // Reads of broken.bin fail with EIO once 100000 bytes have been read, which is exactly what the
  // client receives.
  env_->Fail(testsupport::FaultEnv::Op::kRead, "broken.bin", EIO, 100000);
  Start();
  {
    Client c(port_, std::chrono::seconds(10));
    ASSERT_TRUE(c.Send("GET", "/file" + broken, {{"endpointID", "E"}}));
    RawResponse r;
    // The headers promise 300000 bytes, but the body stops at 100000.
    EXPECT_FALSE(c.Read(r, false, 0)) << "a whole reply from a failing disk";
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Length"), "300000");
    EXPECT_EQ(c.bodyBytes, 100000u);
  }
  EXPECT_GE(env_->Failures(testsupport::FaultEnv::Op::kRead), 1);
  Client next(port_);
  EXPECT_EQ(next.Do("GET", "/file" + good, {{"endpointID", "E"}}).body, "0123456789");
  EXPECT_EQ(next.Do("GET", "/health").status, 200);
  // 300000 counted for the broken file before its body, plus 10 for good.bin, gives 300010.
  EXPECT_TRUE(Eventually([&] { return Stats(*db_, "E").TotalBytesServed == 300010; }))
      << Stats(*db_, "E").TotalBytesServed;
}

TEST_F(ServerTest, CancelClosesListenerAndIdleConnectionsButLetsTransfersFinish) {
  const int64_t kSize = 64LL << 20;
  // A 64 MiB body, large enough to still be in flight when the cancel comes.
  const std::string path = MakeSparse("inflight.bin", kSize, "x");
  Start();
  Client idle(port_);
  EXPECT_EQ(idle.Do("GET", "/health").status, 200);
  Client busy(port_, std::chrono::seconds(20));
  ASSERT_TRUE(busy.Send("GET", "/file" + path));
  RawResponse r;
  // Headers arrive; the body is left waiting in the socket buffers.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  // The cancel is issued directly rather than through Stop, so the state can be checked before the
  // server is destroyed.
  ctx_.Cancel();
  // StartHTTPServer returns within 3 s even though the busy transfer is unfinished.
  ASSERT_TRUE(Eventually([&] { return returned_.load(); }, std::chrono::seconds(3)));
  runner_.join();
  EXPECT_TRUE(log_->Has("INFO GATEWAY-PLUGIN shutdown request (/shutdown "));
  EXPECT_TRUE(idle.ClosedByPeer());
  // With the listener closed, a new client cannot connect.
  Client late(port_, std::chrono::seconds(2));
  EXPECT_FALSE(late.connected());

  // The full 64 MiB is still delivered after the cancel.
  ASSERT_TRUE(busy.Read(r, false, 1));
  EXPECT_EQ(busy.bodyBytes, static_cast<uint64_t>(kSize));
  // Keep-alive is off once shutting down.
  EXPECT_TRUE(busy.ClosedByPeer());
  server_.reset();  // waits for the drained server
  EXPECT_FALSE(log_->Has("GracefullShutdownError")) << log_->Dump();
}

TEST_F(ServerTest, ShutdownPastTheGracePeriodIsForcedAndLogged) {
  // A 300 ms grace period against a client that never reads, so the transfer cannot finish in
  // time.
  settings_.shutdownGrace = std::chrono::milliseconds(300);
  const std::string path = MakeSparse("stuck.bin", 64LL << 20, "x");
  Start();
  Client busy(port_, std::chrono::seconds(10));
  ASSERT_TRUE(busy.Send("GET", "/file" + path));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ctx_.Cancel();
  runner_.join();
  // The forced-shutdown error may be logged after the runner has returned, hence the polling.
  ASSERT_TRUE(Eventually([&] { return log_->Has("GracefullShutdownError"); }));
  EXPECT_TRUE(log_->Has(
      "ERROR GATEWAY-PLUGIN GracefullShutdownError could not gracefully shutdown the server: "))
      << log_->Dump();
  RawResponse r;
  // The client must not end up with a complete 64 MiB body.
  EXPECT_FALSE(busy.Read(r, false, 0) && busy.bodyBytes == (64ULL << 20));
}

TEST_F(ServerTest, PortInUseIsLoggedAndReportedOnce) {
  int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding to port 0 takes a free loopback port, and getsockname reads back which one.
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(blocker, reinterpret_cast<sockaddr*>(&addr), &len);
  // The server is pointed at the port the blocker is already listening on.
  cfg_->Port = ntohs(addr.sin_port);

  Start();
  // No cancel is needed: the failed listen makes StartHTTPServer return by itself.
  ASSERT_TRUE(Eventually([&] { return returned_.load(); }));
  runner_.join();
  ::close(blocker);
  // The failure is logged exactly once, naming the address.
  EXPECT_EQ(log_->Count("ERROR GATEWAY-PLUGIN HTTPServerFailed Starting HTTP Server failed with "
                        "error: listen tcp 127.0.0.1:" +
                        std::to_string(cfg_->Port)),
            1)
      << log_->Dump();
  auto sent = reporter_->Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_THAT(sent[0], HasSubstr("GATEWAY-PLUGIN Starting HTTP Server failed with error: "));
  // The outcome of sending the report is logged as well.
  EXPECT_TRUE(log_->Has("INFO GATEWAY-PLUGIN sent error to agentCore: <nil>, got response: {200 OK}"));
  // A server that never listened logs no shutdown request.
  EXPECT_FALSE(log_->Has("shutdown request"));
}

}  // namespace
}  // namespace fenwary::server
