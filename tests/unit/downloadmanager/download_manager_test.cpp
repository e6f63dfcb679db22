// Download orchestration, resumption, serve counts and blacklisting against
// the real catalogue, the real registry and a scripted download service that
// writes files the way the real one does.
#include "src/downloadmanager/download_manager.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "common/checksum/checksum.h"
#include "common/downloader/resume.h"
#include "common/runtime/paths.h"
#include "src/cache/cache_db_impl.h"
#include "src/downloadmanager/download_manager_impl.h"
#include "src/downloadmanager/tasks.h"
#include "tests/support/capture_log.h"
#include "tests/support/fake_stores.h"
#include "tests/support/eventually.h"
#include "tests/support/fault_env.h"

namespace fenwary::downloadmanager {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using gateway::PackageDetails;

// A missing file makes the stream fail, so the iterator range is empty and the result is an empty
// string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// Parent folders are created first so tests can place files in package folders that don't exist
// yet; existing content is overwritten.
void WriteFile(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// One scripted answer: the file name to write (empty: write nothing), its
// content, and the failure to report (none: success).
struct Script {
  std::string name;
  std::string content;
  // A non-empty errorCode is what marks the answer as a failure; errorText becomes the error's
  // message unless err is set.
  std::string errorCode;
  std::string errorText;
  // Reported back as the response's Size only on failure, where the blacklist test reads it as
  // FileSizeInBytes.
  int64_t size = 0;
  int err = 0;  // the failure is a system call's, with this errno
};

// Stands in for the download service. It records each call's URL and forwarded headers, and writes
// the scripted file plus a checksumfile into the attempt's DownloadLocation. It also tracks the
// peak number of calls running at once in maxInside.
class FakeDownloader : public downloader::Service {
 public:
  // Answer for a URL; the default answers every URL with success.
  std::function<Script(const std::string& url)> script = [](const std::string& url) {
    // The file name is the part of LastURLSegment before any '?'. The content is "content of "
    // plus the full URL, which lets tests compare sizes and bytes.
    return Script{LastURLSegment(url).substr(0, LastURLSegment(url).find('?')), "content of " + url, "", "", 0};
  };
  // Runs after the call is recorded in calls but before the script is consulted. A test can hold a
  // transfer here while it is already visible through Calls(); a throw here escapes Download.
  std::function<void()> beforeWrite;  // e.g. block until released

  downloader::Response Download(downloader::Config& config) override {
    // inside counts concurrent calls. The loop raises maxInside to the highest value seen. On a
    // failed exchange, compare_exchange_weak reloads seen with the current peak, and the loop
    // stops once the peak is already at least now.
    int now = ++inside;
    int seen = maxInside.load();
    while (now > seen && !maxInside.compare_exchange_weak(seen, now)) {
    }
    {
      std::lock_guard<std::mutex> l(mu);
      calls.push_back(config.URL);
      headers.push_back(config.Header ? *config.Header : downloader::HeaderMap{});
    }
    if (beforeWrite) beforeWrite();
    Script s = script(config.URL);
    // Matches the real service: on success a name fixed in config.FileName replaces the script's,
    // while failures keep the script's own name.
    if (!config.FileName.empty() && s.errorCode.empty()) s.name = config.FileName;  // as the real service
    downloader::Response r;
    if (!s.name.empty()) {
      // The file name is reported back through config.FileName. The checksumfile beside it is the
      // one the success test expects to be gone once the attempt's folder is cleaned up.
      WriteFile(config.DownloadLocation + "/" + s.name, s.content);
      config.FileName = s.name;
      WriteFile(config.DownloadLocation + "/checksumfile", "sum");
    }
    // With no file written, Destination ends in "/."; the failure-before-any-file test checks that
    // no record is made under that path.
    r.Destination = config.DownloadLocation + "/" + (s.name.empty() ? "." : s.name);
    if (!s.errorCode.empty()) {
      // With err set, the error is built from the errno (for example ENOSPC), so the manager can
      // recognise a system failure such as a full disk. Otherwise it is a plain error carrying
      // errorText.
      r.Error = s.err != 0 ? env::OsError("write", config.DownloadLocation + "/" + s.name, s.err)
                           : Error::New(s.errorText);
      r.ErrorCode = s.errorCode;
      r.Size = s.size;
    }
    --inside;
    return r;
  }
  // Returns a copy taken under mu, safe to call while transfers are still running on other
  // threads.
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> l(mu);
    return calls;
  }

  std::mutex mu;
  std::vector<std::string> calls;
  std::vector<downloader::HeaderMap> headers;
  std::atomic<int> inside{0}, maxInside{0};
};

// Counts forced cleanups and blacklist limits. ForceCleanUpAfter records the location it spares
// and then counts as a forced cleanup too, so a single call shows up in both Kept() and forced.
class CountingPurge : public testsupport::StubPurgingDal {
 public:
  void ForceCleanUp() override { ++forced; }
  void ForceCleanUpAfter(const std::string& completed) override {
    {
      std::lock_guard<std::mutex> l(mu);
      kept.push_back(completed);
    }
    ForceCleanUp();
  }
  void LimitBlacklisted() override { ++limited; }
  std::vector<std::string> Kept() {
    std::lock_guard<std::mutex> l(mu);
    return kept;
  }
  std::atomic<int> forced{0}, limited{0};
  std::mutex mu;
  std::vector<std::string> kept;  // guarded by mu
};

// The catalogue with a pause inside every lookup, so that an unguarded
// read-change-write would lose updates.
class SlowReads : public testsupport::ForwardingCacheDb {
 public:
  using ForwardingCacheDb::ForwardingCacheDb;
  // Sleeping after the read widens the gap between reading a record and writing it back.
  // Concurrent serve-count updates that don't serialise their read-change-write would then
  // overwrite each other's increments, and the count would fall short.
  Result<PackageDetails> GetPackageRecord(const std::string& loc, const gateway::Transaction& t) override {
    auto r = in->GetPackageRecord(loc, t);
    std::this_thread::sleep_for(200us);
    return r;
  }
};

// Each test gets its own folder, a fresh catalogue and fresh collaborators. Manager() reads cfg
// and executor when it is called, so a test that replaces either must do so before calling it.
// Managers made earlier keep the old ones.
class DownloadManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and the test name keep parallel runs and separate tests from sharing a folder.
    dir = fs::temp_directory_path() / ("dlmgr-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto c = std::make_shared<model::Config>();
    c->DownloadPath = (dir / "download").string();
    // Two retries mean two attempts per URL, which the failure tests count as two calls; a zero
    // delay keeps those retries instant.
    c->DownloadRetry = 2;
    c->DownloadRetryDelayInSeconds = 0;
    // Request headers matching these names regardless of case, such as "Url" and "Checksumvalue",
    // are not forwarded upstream; the success test checks this.
    c->PrimaryHeaders = {"url", "checksumType", "checksumValue"};
    cfg = c;
    // Also installed as the process-wide config, so code that reads the shared config sees the
    // same download path.
    model::SafeConfig().ReplaceConfig(cfg);
    db = cache::NewCacheDb(nullptr, cfg, nullptr);
    // Calls that return an Error are falsy on success, which is why success is asserted with
    // ASSERT_FALSE here and below.
    ASSERT_FALSE(db->Init());
    // The serve-count channel is process-wide; draining it keeps locations queued by an earlier
    // test from reaching this test's ReceiveFor.
    while (ServeCountCh().TryReceive()) {
    }
  }
  void TearDown() override {
    // Waiting for the executor and the background tasks before removing the folder keeps queued
    // work from writing into a removed folder or outliving the fixture objects it captured.
    EXPECT_TRUE(executor->WaitIdleFor(20s));
    EXPECT_TRUE(BackgroundTasks().WaitIdleFor(20s));
    fs::remove_all(dir);
  }

  // A test can pass a wrapped catalogue, such as SlowReads around db, while Record() keeps reading
  // db directly. Reports are appended under reportsMu because they may come from worker threads.
  DownloadManagerPtr Manager(cache::CacheDbPtr catalogue = nullptr) {
    Parts p;
    p.Cfg = cfg;
    p.Logger = log;
    p.GatewayDbFactoryImpl = catalogue ? catalogue : db;
    p.PurgingFactoryImpl = purge;
    p.downloader = fake;
    p.DownloadingCache = registry;
    p.Executor = executor;
    p.Stop = stop;
    p.Env = env;
    p.Report = [this](const std::string& msg, const std::string&) {
      std::lock_guard<std::mutex> l(reportsMu);
      reports.push_back(msg);
    };
    return NewDownloadManager(p);
  }
  std::string Pkg(const std::string& type, const std::string& value) {
    return PackageDirectory(cfg->DownloadPath, type, value);
  }
  // Any failed lookup, "not found" included, yields nullopt, so ASSERT_TRUE(rec) checks that a
  // record exists.
  std::optional<PackageDetails> Record(const std::string& loc) {
    auto r = db->GetPackageRecord(loc, {});
    if (!r.ok()) return std::nullopt;
    return r.value();
  }
  // Uses the error_code overload, so a missing folder gives an empty list instead of throwing.
  // Names are sorted so lists compare in a fixed order.
  std::vector<std::string> Entries(const std::string& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir;
  model::ConfigPtr cfg;
  cache::CacheDbPtr db;
  std::shared_ptr<testsupport::CaptureLog> log = std::make_shared<testsupport::CaptureLog>();
  std::shared_ptr<FakeDownloader> fake = std::make_shared<FakeDownloader>();
  std::shared_ptr<CountingPurge> purge = std::make_shared<CountingPurge>();
  // Holds the URLs currently being downloaded per checksum; the manager registers and removes
  // entries here.
  cache::DownloadingCachePtr registry = cache::NewDownloadingCacheForTest(log);
  CancelToken stop = CancelToken::Root();
  // Four workers, all ending when stop is cancelled. Tests that need strict ordering replace this
  // with a single-worker executor before calling Manager().
  std::shared_ptr<DownloadExecutor> executor = std::make_shared<DownloadExecutor>(4, stop);
  std::shared_ptr<testsupport::FaultEnv> env = std::make_shared<testsupport::FaultEnv>();
  std::mutex reportsMu;
  std::vector<std::string> reports;  // guarded by reportsMu
};

// Returns everything after the last '/'. With no '/', rfind yields npos and npos + 1 wraps to 0,
// so the whole string is returned.
std::string afterSlash(const std::string& path) { return path.substr(path.rfind('/') + 1); }

std::string MD5Hex(const std::string& text) {
  return checksum::CalculateText(*checksum::GetService(checksum::MD5()).value(), text).value();
}
std::string SHA256Hex(const std::string& text) {
  return checksum::CalculateText(*checksum::GetService(checksum::SHA256()).value(), text).value();
}

TEST(PackagePaths, ExpectedLocationAndKeyRules) {
  struct Case {
    std::string url, expected;
  };
  // The long-name case: "n" × 300 plus ".zip" is 304 characters, over the 255 kept as they stand.
  // It becomes 234 'n', '-', the first 16 hex characters of the name's SHA-256, then ".zip". That
  // is 234 + 1 + 16 + 4 = 255.
  const std::vector<Case> cases = {
      {"http://h/a/tool.zip", "/dl/SHA256/ab/tool.zip"},
      {"http://h/a/tool.zip?v=1&x=2", "/dl/SHA256/ab/tool.zip?v=1&x=2"},
      // No file named: the digest of the URL, never the package folder.
      {"http://h/a/", "/dl/SHA256/ab/" + MD5Hex("http://h/a/")},
      // The longest name kept as it stands.
      {"http://h/" + std::string(255, 'n'), "/dl/SHA256/ab/" + std::string(255, 'n')},
      // Too long for a file system: shortened, the extension kept.
      {"http://h/" + std::string(300, 'n') + ".zip",
       "/dl/SHA256/ab/" + std::string(234, 'n') + "-" + SHA256Hex(std::string(300, 'n') + ".zip").substr(0, 16) + ".zip"},
      {"http://h/get?path=a/b.zip", "/dl/SHA256/ab/b.zip"},
  };
  for (const auto& c : cases) EXPECT_EQ(getAbsolutePath("/dl/", "SHA256", "ab", c.url), c.expected) << c.url;

  // Both validators return an error for a rejected key or URL, so EXPECT_FALSE means accepted and
  // EXPECT_TRUE means refused. Rejected here: "..", a path in the type, a URL ending in "/..", and
  // a scheme other than http(s).
  EXPECT_FALSE(ValidatePackageKey("SHA256", "ab", "https://h/x"));
  EXPECT_TRUE(ValidatePackageKey("SHA256", "..", "https://h/x"));
  EXPECT_TRUE(ValidatePackageKey("../x", "ab", "https://h/x"));
  EXPECT_TRUE(ValidatePackageKey("SHA256", "ab", "https://h/x/.."));
  EXPECT_TRUE(ValidatePackageKey("SHA256", "ab", "gopher://h/x"));
  // The scheme in any case; nothing shorter than it.
  for (const char* url : {"HTTPS://h/x", "Http://h/x", "hTtP://h/x"}) EXPECT_FALSE(ValidatePackageURL(url)) << url;
  // Rejected: a single slash after the scheme, the bare scheme, an empty string, and a scheme that
  // only starts with "http".
  for (const char* url : {"http:/h/x", "http", "", "httpx://h/x"}) EXPECT_TRUE(ValidatePackageURL(url)) << url;
}

TEST_F(DownloadManagerTest, SuccessRecordsTheFileAndServesIt) {
  auto m = Manager();
  const std::string url = "http://up/p/tool.zip";
  // "Url" and "Checksumvalue" match primary headers and are dropped. "X-Token" carries two values,
  // and only the last, "b", is forwarded. The Authorization value goes upstream unchanged but
  // appears masked in the log.
  Headers headers = {{"Url", {url}}, {"X-Token", {"a", "b"}}, {"Checksumvalue", {"ab"}}, {"Authorization", {"Bearer s3cret"}}};
  m->Download(url, "ab", "SHA256", "e1", headers);

  const std::string loc = Pkg("SHA256", "ab") + "/tool.zip";
  auto rec = Record(loc);
  ASSERT_TRUE(rec) << log->Dump();
  EXPECT_EQ(rec->Status, "Downloaded");
  EXPECT_EQ(rec->Filename, "tool.zip");
  EXPECT_EQ(rec->FileSizeInBytes, static_cast<int64_t>(("content of " + url).size()));
  EXPECT_EQ(rec->RequestedURL, url);
  EXPECT_EQ(rec->HashAlgorithm, "SHA256");
  EXPECT_EQ(rec->DownloadPath, cfg->DownloadPath);
  // The stored headers are the whole request map serialised, primary headers included; only the
  // forwarded map leaves them out.
  EXPECT_EQ(rec->Headers, utils::MapTOString(headers).value());
  EXPECT_FALSE(rec->Deleted);
  EXPECT_EQ(ReadFile(loc), "content of " + url);
  // Only the file stays: the attempt's folder and checksum file are gone.
  EXPECT_EQ(Entries(Pkg("SHA256", "ab")), std::vector<std::string>{"tool.zip"});
  // Primary headers are not forwarded; a repeated header keeps its last value.
  ASSERT_EQ(fake->headers.size(), 1u);
  EXPECT_EQ(fake->headers[0], (downloader::HeaderMap{{"Authorization", "Bearer s3cret"}, {"X-Token", "b"}}));
  // Credentials travel upstream but never into the log.
  EXPECT_TRUE(log->Has("downloading the package with headers map[Authorization:*** X-Token:b],"));
  EXPECT_FALSE(log->Has("s3cret"));

  EXPECT_EQ(purge->Kept(), std::vector<std::string>{loc});  // the purge after it spares it
  // Its last access is when it was kept, not when its transfer started.
  EXPECT_GE(rec->LastAccessedTimeStampUTC, rec->DownloadTimeStampUTC);
  // A finished download leaves the registry, so the checksum no longer counts as being downloaded.
  EXPECT_FALSE(registry->GetEntry("ab").ok());
  EXPECT_TRUE(log->Has("INFO e1 File downloaded & saved at location: " + loc));

  // A hit returns the location prefixed with "/file/" and queues the bare location on the
  // serve-count channel, which is read just below.
  FileLookup found = m->IsFileExists(url, "ab", "SHA256", "e1");
  EXPECT_EQ(found.status, "Downloaded");
  EXPECT_EQ(found.location, "/file/" + loc);
  auto queued = ServeCountCh().ReceiveFor(5s);
  ASSERT_TRUE(queued);
  EXPECT_EQ(*queued, loc);
}

TEST_F(DownloadManagerTest, OtherNamesOfOnePackageAreFoundThroughTheChecksum) {
  auto m = Manager();
  const std::string withQuery = "http://up/p/tool.zip?token=1";
  m->Download(withQuery, "ab", "SHA256", "e1", {});
  const std::string finalLoc = Pkg("SHA256", "ab") + "/tool.zip";
  ASSERT_TRUE(Record(finalLoc));
  // The "Downloading" record under the expected location is gone.
  EXPECT_FALSE(Record(Pkg("SHA256", "ab") + "/tool.zip?token=1"));

  // The same URL with its query and an unrelated mirror name both resolve, through the checksum,
  // to the one kept file.
  for (std::string url : {withQuery, std::string("http://mirror/other-name.zip")}) {
    FileLookup found = m->IsFileExists(url, "ab", "SHA256", "e1");
    EXPECT_EQ(found.status, "Downloaded") << url;
    EXPECT_EQ(found.location, "/file/" + finalLoc) << url;
  }
  // Another checksum type is another package.
  EXPECT_EQ(m->IsFileExists(withQuery, "ab", "MD5", "e1").status, "DoesNotExists");
  // Every lookup above was answered from the catalogue; only the first Download transferred
  // anything.
  EXPECT_EQ(fake->Calls().size(), 1u);

  // A "Downloaded" record whose file is gone is not served.
  fs::remove(finalLoc);
  FileLookup gone = m->IsFileExists("http://up/p/tool.zip", "ab", "SHA256", "e9");
  EXPECT_EQ(gone.status, "DoesNotExists");
  EXPECT_EQ(gone.location, "");
  // The miss is logged under the endpoint id passed to the lookup, here e9.
  EXPECT_TRUE(log->Has("DEBUG e9 package is not found at location " + finalLoc));
}

TEST_F(DownloadManagerTest, EveryAttemptFailedBlacklistsOnceUnderTheExpectedLocation) {
  fake->script = [](const std::string&) {
    return Script{"tool.zip", "bad bytes", "ChecksumValidationFailed", "checksum mismatch", 9};
  };
  auto m = Manager();
  const std::string url = "http://up/p/tool.zip?x=1";
  m->Download(url, "ab", "SHA256", "e1", {});
  // With DownloadRetry at 2, the URL is tried twice before it is blacklisted.
  EXPECT_EQ(fake->Calls().size(), 2u);

  // The blacklist record sits under the expected location, query included ("tool.zip?x=1"), not
  // under the "tool.zip" the service wrote.
  const std::string expected = Pkg("SHA256", "ab") + "/tool.zip?x=1";
  EXPECT_FALSE(Record(Pkg("SHA256", "ab") + "/tool.zip"));
  // LimitBlacklisted runs once per blacklisting, not once per failed attempt.
  EXPECT_EQ(purge->limited.load(), 1);
  for (const auto& loc : {expected}) {
    auto rec = Record(loc);
    ASSERT_TRUE(rec) << loc;
    EXPECT_EQ(rec->Status, "Blacklisted");
    EXPECT_TRUE(rec->Deleted);
    EXPECT_EQ(rec->DownloadRetryCount, 2);
    EXPECT_EQ(rec->ErrorCode, "ChecksumValidationFailed");
    EXPECT_EQ(rec->ErrorMessage, "checksum mismatch");
    EXPECT_EQ(rec->FileSizeInBytes, 9);
    EXPECT_EQ(rec->ServeCount, 0);
    // A blacklist record keeps neither the request headers nor a file name, only the URL and the
    // error details.
    EXPECT_EQ(rec->Headers, "");
    EXPECT_EQ(rec->Filename, "");
    EXPECT_EQ(rec->RequestedURL, url);
  }
  EXPECT_EQ(m->IsFileExists(url, "ab", "SHA256", "e1").status, "Blacklisted");
  // Nothing of the failed attempts stays on disk; no purge ran.
  EXPECT_TRUE(Entries(Pkg("SHA256", "ab")).empty());
  EXPECT_EQ(purge->forced.load(), 0);
  EXPECT_TRUE(log->Has("INFO e1 failed to download package for endpointID: e1  with error: download failure with "
                       "error :checksum mismatch endpointID: e1 "));
}

// The service reports no file name here, so the record can only go under the location expected
// from the URL.
TEST_F(DownloadManagerTest, FailureBeforeAnyFileIsBlacklistedUnderTheExpectedLocation) {
  fake->script = [](const std::string&) {
    return Script{"", "", "RequestExecutionFailed", "dial tcp: connection refused", 0};
  };
  auto m = Manager();
  m->Download("http://up/p/tool.zip", "ab", "MD5", "e1", {});
  auto rec = Record(Pkg("MD5", "ab") + "/tool.zip");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Status, "Blacklisted");
  EXPECT_EQ(rec->ErrorCode, "RequestExecutionFailed");
  // Not a second record under what the service reported.
  EXPECT_FALSE(Record(Pkg("MD5", "ab") + "/."));
}

TEST_F(DownloadManagerTest, AServableCopyIsNeverDownloadedAgain) {
  // A good copy from an earlier download, and a stray file of another name.
  const std::string pkg = Pkg("SHA256", "ab");
  WriteFile(pkg + "/tool.zip", "good");
  WriteFile(pkg + "/notes.txt", "keep");
  // The failing source writes a file of the same name before it fails.
  fake->script = [](const std::string&) {
    return Script{"tool.zip", "evil", "ChecksumValidationFailed", "checksum mismatch", 4};
  };
  // A copy with one retry is built and swapped in before Manager() reads cfg, so only the new
  // manager sees it.
  auto c = std::make_shared<model::Config>(*cfg);
  c->DownloadRetry = 1;
  cfg = c;
  PackageDetails good;
  good.Checksum = "ab";
  good.HashAlgorithm = "SHA256";
  good.FileLocation = pkg + "/tool.zip";
  good.Status = "Downloaded";
  good.DownloadPath = cfg->DownloadPath;
  // The catalogue already marks the existing copy as "Downloaded" under its real location.
  ASSERT_FALSE(db->AddPackageRecord(good, {}));

  auto m = Manager();
  // Asked for before the good copy was kept (a request whose size probe
  // answered late): the download finds the copy and transfers nothing.
  for (const char* url : {"http://other/tool.zip?mirror=2", "http://up/p/tool.zip"}) {
    // An empty endpoint id is accepted; both URLs share checksum "ab" and so find the same copy.
    m->Download(url, "ab", "SHA256", "", {});
  }
  EXPECT_TRUE(fake->Calls().empty());
  EXPECT_EQ(ReadFile(pkg + "/tool.zip"), "good");
  EXPECT_EQ(Entries(pkg), (std::vector<std::string>{"notes.txt", "tool.zip"}));
  // Finding the copy makes no "Downloading" or failure record under the mirror's expected
  // location.
  EXPECT_FALSE(Record(pkg + "/tool.zip?mirror=2"));
  EXPECT_EQ(Record(pkg + "/tool.zip")->Status, "Downloaded");
  EXPECT_EQ(purge->forced.load(), 0);
  EXPECT_EQ(m->IsFileExists("http://other/tool.zip?mirror=2", "ab", "SHA256", "e1").location, "/file/" + pkg + "/tool.zip");
}

TEST_F(DownloadManagerTest, SameUrlTwiceMakesOneTransfer) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Holds the first transfer after its call is recorded, so the second request meets it still
  // running.
  fake->beforeWrite = [released] { released.wait_for(10s); };
  auto m = Manager();
  std::thread first([&] { m->Download("http://up/p/a.zip", "ab", "SHA256", "e1", {}); });
  // Polls for up to 500 × 5 ms = 2.5 s for the transfer to start.
  for (int i = 0; i < 500 && fake->Calls().empty(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(fake->Calls().size(), 1u);
  EXPECT_TRUE(m->IsExistsInCache("ab", "http://up/p/a.zip"));
  EXPECT_FALSE(m->IsExistsInCache("ab", "http://up/p/b.zip"));
  // The URL is already registered for "ab", so this returns without a transfer and logs the
  // refusal under e2.
  m->Download("http://up/p/a.zip", "ab", "SHA256", "e2", {});  // returns at once
  EXPECT_TRUE(log->Has("ERROR e2 DownloadPacakge failed to add in downloading cache endpointID: e2 checksum: ab "
                       "with error: already exists "));
  // With no record written yet, the registration alone makes the lookup answer "Downloading".
  EXPECT_EQ(m->IsFileExists("http://up/p/a.zip", "ab", "SHA256", "e2").status, "Downloading");
  release.set_value();
  first.join();
  EXPECT_EQ(fake->Calls().size(), 1u);
  EXPECT_FALSE(m->IsExistsInCache("ab", "http://up/p/a.zip"));
}

TEST_F(DownloadManagerTest, TwoUrlsTakeTurnsAndTheFirstSuccessEndsBoth) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> n{0};
  // Only the first call, the failing URL, is held; any later call runs straight through.
  fake->beforeWrite = [&, released] {
    if (n++ == 0) released.wait_for(10s);
  };
  fake->script = [](const std::string& url) {
    if (url.find("bad") != std::string::npos) return Script{"", "", "HandleResponseFailed", "Failed to download. StatusCode 500", 0};
    return Script{"tool.zip", "good", "", "", 0};
  };
  // The failing source pauses after its attempt, so the other URL's turn
  // comes next.
  auto c = std::make_shared<model::Config>(*cfg);
  // After the bad URL's failure, a one-second pause gives the good URL its turn before the bad
  // URL's retry.
  c->DownloadRetryDelayInSeconds = 1;
  cfg = c;
  auto m = Manager();
  std::thread bad([&] { m->Download("http://bad/tool.zip", "ab", "SHA256", "e1", {}); });
  for (int i = 0; i < 500 && fake->Calls().empty(); ++i) std::this_thread::sleep_for(5ms);
  std::thread good([&] { m->Download("http://good/tool.zip", "ab", "SHA256", "e2", {}); });
  // Waits, for at most 2.5 s, until the entry lists both URLs; it also stops if the entry
  // disappears.
  for (int i = 0; i < 500 && registry->GetEntry("ab").ok() && registry->GetEntry("ab").value()->Urls().size() < 2; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  // The good URL waits for the entry's lock while the bad one transfers.
  EXPECT_EQ(fake->Calls().size(), 1u);
  release.set_value();
  bad.join();
  good.join();

  // The bad URL is tried once and the good one then succeeds, so the bad URL's second attempt
  // never runs.
  EXPECT_EQ(fake->Calls(), (std::vector<std::string>{"http://bad/tool.zip", "http://good/tool.zip"}));
  // A peak of one shows the two URLs of one checksum never transferred at the same time.
  EXPECT_EQ(fake->maxInside.load(), 1);
  auto rec = Record(Pkg("SHA256", "ab") + "/tool.zip");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Status, "Downloaded");
  EXPECT_EQ(rec->RequestedURL, "http://good/tool.zip");
  EXPECT_FALSE(log->Has("BlacklistPackageFailed"));
}

TEST_F(DownloadManagerTest, CrashInADownloadIsCaughtAndTheUrlLeavesTheRegistry) {
  // The exception comes out of the service call itself. The manager catches it, logs it with a
  // stack trace, and still takes the URL out of the registry.
  fake->beforeWrite = [] { throw std::runtime_error("boom"); };
  Manager()->Download("http://up/p/a.zip", "ab", "SHA256", "e1", {});
  EXPECT_TRUE(log->Has("ERROR e1 FailedToDownload panic in download, download failed for endpointID: e1  with error: "
                       "boom, stack trace is "));
  EXPECT_FALSE(registry->GetEntry("ab").ok());
}

TEST_F(DownloadManagerTest, NoRetriesConfiguredMakesNoAttempt) {
  auto c = std::make_shared<model::Config>(*cfg);
  // Zero retries mean the attempt loop never runs, so nothing is recorded either.
  c->DownloadRetry = 0;
  cfg = c;
  Manager()->Download("http://up/p/a.zip", "ab", "SHA256", "e1", {});
  EXPECT_TRUE(fake->Calls().empty());
  EXPECT_FALSE(Record(Pkg("SHA256", "ab") + "/a.zip"));
}

TEST_F(DownloadManagerTest, ResumeRestartsStaleDownloads) {
  const Time old = Time::Now().Add(-10s);
  // Each stale record is "Downloading", 10 s old, and sits under the location expected from its
  // URL.
  auto stale = [&](const std::string& url, const std::string& value, const std::string& headers) {
    PackageDetails r;
    r.Checksum = value;
    r.HashAlgorithm = "SHA256";
    r.RequestedURL = url;
    r.FileLocation = getAbsolutePath(cfg->DownloadPath, "SHA256", value, url);
    r.DownloadTimeStampUTC = r.LastAccessedTimeStampUTC = old;
    r.Status = "Downloading";
    r.Headers = headers;
    r.DownloadPath = cfg->DownloadPath;
    ASSERT_FALSE(db->AddPackageRecord(r, {}));
  };
  // One record carries readable JSON headers. Two has empty headers, which fail to parse: it is
  // logged under its checksum and left "Downloading". The third is moved to an earlier download
  // folder.
  stale("http://up/p/one.zip", "s1", R"({"X-Token":["t"]})");
  stale("http://up/p/two.zip", "s2", "");
  stale("http://up/p/moved.zip", "s3", "{}");
  {
    // A download of an earlier download folder is not resumed.
    auto rec = Record(Pkg("SHA256", "s3") + "/moved.zip").value();
    // The record is deleted and added again because its FileLocation changes with the folder.
    ASSERT_FALSE(db->DeletePackageRecord(rec, {}));
    rec.DownloadPath = (dir / "old-download").string();
    rec.FileLocation = PackageDirectory(rec.DownloadPath, "SHA256", "s3") + "/moved.zip";
    ASSERT_FALSE(db->AddPackageRecord(rec, {}));
  }

  auto m = Manager();
  m->ResumeDownloads();
  ASSERT_TRUE(executor->WaitIdleFor(10s));
  auto one = Record(Pkg("SHA256", "s1") + "/one.zip");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->Status, "Downloaded");
  EXPECT_EQ(fake->headers.at(0), (downloader::HeaderMap{{"X-Token", "t"}}));
  // Resumed downloads log with an empty endpoint id, hence the two spaces after INFO.
  EXPECT_TRUE(log->Has("INFO  File downloaded & saved at location: "));
  auto two = Record(Pkg("SHA256", "s2") + "/two.zip");
  ASSERT_TRUE(two);
  EXPECT_EQ(two->Status, "Downloading");
  EXPECT_TRUE(log->Has("ERROR s2 FailedTODownloadPAckage failed to download package: "));

  m->ResumeDownloads();  // only the skipped records are left "Downloading"
  ASSERT_TRUE(executor->WaitIdleFor(10s));
  // The second resume ran nothing new: two stays skipped, and moved is never resumed.
  EXPECT_EQ(fake->Calls().size(), 1u);
  EXPECT_TRUE(log->Has("not resuming " + (dir / "old-download").string()));
}

TEST_F(DownloadManagerTest, NoPauseAfterTheLastAttemptAndPausesEndOnStop) {
  fake->script = [](const std::string&) { return Script{"", "", "RequestExecutionFailed", "refused", 0}; };
  auto c = std::make_shared<model::Config>(*cfg);
  c->DownloadRetry = 1;
  c->DownloadRetryDelayInSeconds = 3600;
  cfg = c;
  // One attempt with an hour's delay must return well within 20 s, so no pause may follow the last
  // attempt.
  auto once = std::async(std::launch::async, [m = Manager()] { m->Download("http://up/p/a.zip", "a1", "SHA256", "e1", {}); });
  ASSERT_EQ(once.wait_for(20s), std::future_status::ready) << "paused after the only attempt";
  EXPECT_EQ(Record(Pkg("SHA256", "a1") + "/a.zip")->Status, "Blacklisted");

  c = std::make_shared<model::Config>(*cfg);
  c->DownloadRetry = 3;
  cfg = c;
  auto paused = std::async(std::launch::async, [m = Manager()] { m->Download("http://up/p/b.zip", "b1", "SHA256", "e1", {}); });
  // Waits for the second attempt, which leaves the download in its hour-long pause before the
  // third.
  for (int i = 0; i < 2000 && fake->Calls().size() < 2; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(fake->Calls().size(), 2u);
  stop.Cancel();
  ASSERT_EQ(paused.wait_for(20s), std::future_status::ready) << "the pause outlived the stop";
  // Cancelling stop ends the pause without running the third attempt.
  EXPECT_EQ(fake->Calls().size(), 2u);
  // Cut short, not failed: resumed at the next start.
  EXPECT_EQ(Record(Pkg("SHA256", "b1") + "/b.zip")->Status, "Downloading");
}

TEST_F(DownloadManagerTest, QueuedDownloadsWaitTheirTurnAndCountAsDownloading) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  fake->beforeWrite = [released] { released.wait_for(10s); };
  // A single worker, replaced before Manager() reads it, makes the second download queue behind
  // the held first one.
  executor = std::make_shared<DownloadExecutor>(1, stop);
  auto m = Manager();
  m->StartDownload("http://up/p/one.zip", "q1", "SHA256", "e1", {});
  m->StartDownload("http://up/p/two.zip", "q2", "SHA256", "e1", {});
  // Same checksum and URL as the line before, so this third call adds nothing to the queue.
  m->StartDownload("http://up/p/two.zip", "q2", "SHA256", "e2", {});  // already registered
  for (int i = 0; i < 2000 && fake->Calls().empty(); ++i) std::this_thread::sleep_for(5ms);
  // One job is queued: the two.zip download, waiting behind one.zip, which is held in beforeWrite.
  EXPECT_EQ(executor->Queued(), 1u);
  EXPECT_EQ(executor->Workers(), 1u);
  // Not recorded yet, but registered: no second download is started for it.
  EXPECT_FALSE(Record(Pkg("SHA256", "q2") + "/two.zip"));
  EXPECT_EQ(m->IsFileExists("http://up/p/two.zip", "q2", "SHA256", "e3").status, "Downloading");
  EXPECT_TRUE(m->IsExistsInCache("q2", "http://up/p/two.zip"));
  release.set_value();
  ASSERT_TRUE(executor->WaitIdleFor(20s));
  EXPECT_EQ(fake->Calls(), (std::vector<std::string>{"http://up/p/one.zip", "http://up/p/two.zip"}));
  // The one worker ran the downloads one after another, never both at once.
  EXPECT_EQ(fake->maxInside.load(), 1);
  EXPECT_EQ(m->IsFileExists("http://up/p/two.zip", "q2", "SHA256", "e3").status, "Downloaded");
}

TEST_F(DownloadManagerTest, AURLEndingInASlashIsKeptUnderItsDigestName) {
  auto m = Manager();
  const std::string url = "http://up/p/";
  m->Download(url, "ab", "SHA256", "e1", {});
  // A URL ending in '/' names no file, so the file is kept under the MD5 hex of the full URL.
  const std::string loc = Pkg("SHA256", "ab") + "/" + MD5Hex(url);
  auto rec = Record(loc);
  ASSERT_TRUE(rec) << log->Dump();
  EXPECT_EQ(rec->Status, "Downloaded");
  EXPECT_EQ(ReadFile(loc), "content of " + url);
  EXPECT_EQ(m->IsFileExists(url, "ab", "SHA256", "e1").location, "/file/" + loc);
}

TEST_F(DownloadManagerTest, ACopyInAnEarlierDownloadFolderIsNotServed) {
  const std::string oldDir = (dir / "old-download").string();
  const std::string oldLoc = PackageDirectory(oldDir, "SHA256", "ab") + "/tool.zip";
  WriteFile(oldLoc, "old");
  PackageDetails r;
  r.Checksum = "ab";
  r.HashAlgorithm = "SHA256";
  r.FileLocation = oldLoc;
  r.Status = "Downloaded";
  // The record's DownloadPath differs from the configured one, so the lookup treats the copy as
  // absent.
  r.DownloadPath = oldDir;
  ASSERT_FALSE(db->AddPackageRecord(r, {}));
  auto m = Manager();
  FileLookup found = m->IsFileExists("http://up/p/tool.zip", "ab", "SHA256", "e1");
  EXPECT_EQ(found.status, "DoesNotExists");
  EXPECT_EQ(found.location, "");
  // So it is downloaded into the current folder.
  m->Download("http://up/p/tool.zip", "ab", "SHA256", "e1", {});
  EXPECT_EQ(fake->Calls().size(), 1u);
  EXPECT_EQ(m->IsFileExists("http://up/p/tool.zip", "ab", "SHA256", "e1").location,
            "/file/" + Pkg("SHA256", "ab") + "/tool.zip");
}

TEST_F(DownloadManagerTest, ServeCountsLoseNoIncrement) {
  const std::string loc = Pkg("SHA256", "ab") + "/tool.zip";
  PackageDetails r;
  r.Checksum = "ab";
  r.FileLocation = loc;
  r.Status = "Downloaded";
  r.DownloadPath = cfg->DownloadPath;
  ASSERT_FALSE(db->AddPackageRecord(r, {}));

  // Updates go through SlowReads, which widens each read-change-write, while Record() checks the
  // unwrapped db.
  auto m = Manager(std::make_shared<SlowReads>(db));
  Channel<std::string> queue(1000);
  std::vector<std::thread> workers;
  // Four consumers drain the queue concurrently, racing on the same record.
  for (int i = 0; i < 4; ++i) workers.emplace_back([&] { m->UpdatePackageServeCount(queue); });
  const Time before = Time::Now();
  constexpr int kServes = 400;
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&] {
      // Four producers send 400 / 4 = 100 serves each, so exactly 400 increments must land.
      for (int i = 0; i < kServes / 4; ++i) queue.Send(loc);
    });
  }
  for (auto& t : producers) t.join();
  // A location with no record takes the error path; it is logged with the location as tx.
  queue.Send(Pkg("SHA256", "zz") + "/missing.zip");
  // Waits up to 10 s for the queue to drain; closing it then makes each consumer return.
  for (int i = 0; i < 2000 && queue.Size() > 0; ++i) std::this_thread::sleep_for(5ms);
  queue.Close();
  for (auto& t : workers) t.join();

  auto rec = Record(loc);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->ServeCount, kServes);
  EXPECT_GE(rec->LastAccessedTimeStampUTC, before);
  EXPECT_EQ(rec->Status, "Downloaded");
  EXPECT_TRUE(log->Has("ERROR " + Pkg("SHA256", "zz") + "/missing.zip UpdatePackageServeCountFailed failed to update "
                       "PackageServeCount for file :" + Pkg("SHA256", "zz") + "/missing.zip with error: Package not found in db"));
}

TEST_F(DownloadManagerTest, ServeCountWorkerOfAGenerationEndsWithItsToken) {
  const std::string loc = Pkg("SHA256", "cd") + "/tool.zip";
  PackageDetails r;
  r.Checksum = "cd";
  r.FileLocation = loc;
  r.Status = "Downloaded";
  r.DownloadPath = cfg->DownloadPath;
  ASSERT_FALSE(db->AddPackageRecord(r, {}));
  auto m = Manager(db);
  Channel<std::string> queue(1000);

  CancelToken first = CancelToken::Root();
  std::thread worker([&] { m->UpdatePackageServeCount(queue, first); });
  queue.Send(loc);
  // Waits until the worker has taken the first item before ending its generation.
  for (int i = 0; i < 2000 && queue.Size() > 0; ++i) std::this_thread::sleep_for(1ms);
  first.Cancel();
  worker.join();  // ends although the queue stays open
  // What arrives meanwhile waits for the next worker.
  queue.Send(loc);
  // Nothing consumed it, so it stays queued for the worker of the next token.
  EXPECT_EQ(queue.Size(), 1u);
  CancelToken second = CancelToken::Root();
  std::thread next([&] { m->UpdatePackageServeCount(queue, second); });
  // Polls until the second increment lands, so the count reaches 2 before that worker is
  // cancelled.
  for (int i = 0; i < 2000 && Record(loc)->ServeCount < 2; ++i) std::this_thread::sleep_for(1ms);
  second.Cancel();
  next.join();
  EXPECT_EQ(Record(loc)->ServeCount, 2);
  // A closed queue ends it too.
  queue.Close();
  // Runs on the test thread: with the queue closed it must return at once, though its token is
  // never cancelled.
  m->UpdatePackageServeCount(queue, CancelToken::Root());
}

}  // namespace
}  // namespace fenwary::downloadmanager

namespace fenwary::downloadmanager {
namespace {

TEST_F(DownloadManagerTest, AFullServeQueueNeverHoldsTheRequestUp) {
  const std::string loc = Pkg("SHA256", "ab") + "/tool.zip";
  WriteFile(loc, "x");
  PackageDetails r;
  r.Checksum = "ab";
  r.HashAlgorithm = "SHA256";
  r.FileLocation = loc;
  r.Status = "Downloaded";
  r.DownloadPath = cfg->DownloadPath;
  ASSERT_FALSE(db->AddPackageRecord(r, {}));
  // TrySend fails once the process-wide channel reaches capacity, so the channel is completely
  // full here.
  while (ServeCountCh().TrySend("filler")) {
  }
  auto m = Manager();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(m->IsFileExists("http://up/p/tool.zip", "ab", "SHA256", "e1").status, "Downloaded");
  // Five lookups in under 2 s show that a full queue never blocks the request serving the file.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  // Every serve arrives, after what was queued before it.
  size_t fillers = 0, serves = 0;
  // No serve may come out before every filler has; that shows serves are queued behind them in
  // order.
  while (serves < 5) {
    auto item = ServeCountCh().ReceiveFor(5s);
    ASSERT_TRUE(item) << "a serve was lost";
    if (*item == "filler") {
      ASSERT_EQ(serves, 0u);
      ++fillers;
    } else {
      EXPECT_EQ(*item, loc);
      ++serves;
    }
  }
  // Every filler is still there, so no queued item was dropped to make room for the serves.
  EXPECT_EQ(fillers, ServeCountCh().Capacity());
}

// A full disk is nobody's fault: one attempt, no blacklist, nothing left on
// disk, a report, and the next request downloads the package again.
TEST_F(DownloadManagerTest, AFullDiskEndsTheDownloadCleanlyAndTheNextRequestDownloadsAgain) {
  auto c = std::make_shared<model::Config>(*cfg);
  c->DownloadRetry = 3;
  cfg = c;
  const std::string url = "http://up/p/tool.zip";
  const std::string pkg = Pkg("SHA256", "ab");
  // A partial body from an earlier resumable attempt must be removed along with everything else.
  WriteFile(downloader::PartialPath(pkg, url), "first half");  // left by an earlier resumable attempt
  // ENOSPC marks the write failure as a full disk rather than a fault of the source.
  fake->script = [](const std::string&) { return Script{"tool.zip", "cut", "HandleResponseFailed", "", 0, ENOSPC}; };
  auto m = Manager();
  m->Download(url, "ab", "SHA256", "e1", {});

  EXPECT_EQ(fake->Calls().size(), 1u) << "retried on a full disk";
  EXPECT_FALSE(fs::exists(pkg)) << "left in the package folder: " << ::testing::PrintToString(Entries(pkg));
  auto rec = Record(pkg + "/tool.zip");
  ASSERT_TRUE(rec);
  // The record is left "DoesNotExists" and deleted rather than blacklisted, so a later request may
  // download again.
  EXPECT_EQ(rec->Status, "DoesNotExists");
  EXPECT_TRUE(rec->Deleted);
  EXPECT_EQ(purge->limited.load(), 0);
  EXPECT_TRUE(log->Has("ERROR e1 NotEnoughDiscSpace")) << log->Dump();
  {
    std::lock_guard<std::mutex> l(reportsMu);
    ASSERT_EQ(reports.size(), 1u);
    // rfind with position 0 matches only at the start, so this checks that the report begins with
    // the prefix.
    EXPECT_EQ(reports[0].rfind("NotEnoughDiscSpace : endpointID e1 downloading url " + url, 0), 0u) << reports[0];
    EXPECT_NE(reports[0].find("no space left on device"), std::string::npos) << reports[0];
  }
  EXPECT_EQ(m->IsFileExists(url, "ab", "SHA256", "e1").status, "DoesNotExists");

  // The default script is taken from a fresh FakeDownloader so the next attempt succeeds.
  fake->script = FakeDownloader().script;
  m->Download(url, "ab", "SHA256", "e1", {});
  EXPECT_EQ(m->IsFileExists(url, "ab", "SHA256", "e1").status, "Downloaded");
}

// Keeping the validated file is the last step of an attempt; when its
// rename fails the attempt leaves nothing behind.
TEST_F(DownloadManagerTest, AFailedKeepRenameFailsTheAttemptAndLeavesNothing) {
  // Every rename whose path contains "/tool.zip" fails with EIO; that is the final keep step of
  // each attempt.
  env->Fail(testsupport::FaultEnv::Op::kRename, "/tool.zip", EIO);
  auto m = Manager();
  m->Download("http://up/p/tool.zip", "ab", "SHA256", "e1", {});
  EXPECT_EQ(fake->Calls().size(), 2u);
  // Each of the two attempts reached the keep step and failed there once.
  EXPECT_EQ(env->Failures(testsupport::FaultEnv::Op::kRename), 2);
  EXPECT_TRUE(Entries(Pkg("SHA256", "ab")).empty()) << ::testing::PrintToString(Entries(Pkg("SHA256", "ab")));
  auto rec = Record(Pkg("SHA256", "ab") + "/tool.zip");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Status, "Blacklisted");
  EXPECT_NE(rec->ErrorMessage.find("input/output error"), std::string::npos) << rec->ErrorMessage;
}

// An hour between attempts passes on the injected clock: the attempts and
// their record times follow it, and nothing waits for real.
TEST_F(DownloadManagerTest, PausesBetweenAttemptsRunOnTheInjectedClock) {
  auto c = std::make_shared<model::Config>(*cfg);
  c->DownloadRetry = 3;
  c->DownloadRetryDelayInSeconds = 3600;
  cfg = c;
  const Time t0 = Time::FromUnix(1700000000);
  // From here on, sleeps and timestamps follow the manual clock, which moves only when Advance is
  // called.
  env->UseManualClock(t0);
  fake->script = [](const std::string&) { return Script{"", "", "RequestExecutionFailed", "refused", 0}; };
  auto done = std::async(std::launch::async, [m = Manager()] { m->Download("http://up/p/a.zip", "a1", "SHA256", "e1", {}); });
  // For attempts 1 and 2: wait for the call, wait until one thread sleeps, check that no further
  // call ran early, then advance the hour.
  for (size_t attempt = 1; attempt < 3; ++attempt) {
    for (int i = 0; i < 2000 && fake->Calls().size() < attempt; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(env->AwaitSleepers(1));
    EXPECT_EQ(fake->Calls().size(), attempt) << "an attempt ran before its pause was over";
    env->Advance(3600s);
  }
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(fake->Calls().size(), 3u);
  // Two pauses for three attempts: none comes after the last one.
  EXPECT_EQ(env->Sleeps(), (std::vector<Duration>{3600s, 3600s}));
  auto rec = Record(Pkg("SHA256", "a1") + "/a.zip");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Status, "Blacklisted");
  // The timestamp is that of the third attempt, two advanced hours after t0.
  EXPECT_EQ(rec->DownloadTimeStampUTC, t0.Add(7200s));
}

TEST_F(DownloadManagerTest, AnUnwritableDownloadFolderIsFoundAtOnce) {
  using Op = testsupport::FaultEnv::Op;
  struct Case {
    std::string name;
    Op op;
    int err;
  };
  for (const Case& tc : std::vector<Case>{{"no permission", Op::kOpenWrite, EACCES},
                                          {"read-only volume", Op::kCreateDirs, EROFS},
                                          {"full volume", Op::kWrite, ENOSPC}}) {
    SCOPED_TRACE(tc.name);
    auto faults = std::make_shared<testsupport::FaultEnv>();
    // Only operations on the download path fail, each with the case's errno.
    faults->Fail(tc.op, cfg->DownloadPath, tc.err);
    Error err = CheckDownloadFolder(*faults, cfg->DownloadPath);
    // The errno returned must be the one injected, whatever step of the probe it hit.
    EXPECT_EQ(env::ErrnoOf(err), tc.err) << err.Text();
    EXPECT_TRUE(Entries(cfg->DownloadPath).empty()) << "the probe stayed";
  }
  // With no fault injected the check passes, and its probe leaves nothing in the folder.
  EXPECT_FALSE(CheckDownloadFolder(*env, cfg->DownloadPath));
  EXPECT_TRUE(Entries(cfg->DownloadPath).empty()) << "the probe stayed";
}

// A requester that is done never waits for the other URLs of its checksum
// on the executor: with one worker they are queued behind it. Both ways of
// ending (every source failed, one succeeded) and a package queued behind.
TEST_F(DownloadManagerTest, OneWorkerRunsEveryURLOfAChecksumAndWhatIsQueuedBehind) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> n{0};
  // Only the first call is held, so all five downloads are started and queued before any transfer
  // runs.
  fake->beforeWrite = [&n, released] {
    if (n++ == 0) released.wait_for(10s);
  };
  fake->script = [](const std::string& url) {
    if (url.find("bad") != std::string::npos) return Script{"", "", "HandleResponseFailed", "StatusCode 500", 0};
    return Script{LastURLSegment(url), "content of " + url, "", "", 0};
  };
  executor = std::make_shared<DownloadExecutor>(1, stop);
  auto m = Manager();
  m->StartDownload("http://bad1/p/f.zip", "f1", "SHA256", "e1", {});
  m->StartDownload("http://bad2/p/g.zip", "f1", "SHA256", "e2", {});
  m->StartDownload("http://one/p/s.zip", "s1", "SHA256", "e3", {});
  m->StartDownload("http://two/p/t.zip", "s1", "SHA256", "e4", {});
  m->StartDownload("http://up/p/o.zip", "o1", "SHA256", "e5", {});
  release.set_value();
  ASSERT_TRUE(executor->WaitIdleFor(20s)) << "downloads stopped behind a finished one";

  for (const std::string& loc : {Pkg("SHA256", "f1") + "/f.zip", Pkg("SHA256", "f1") + "/g.zip"}) {
    auto rec = Record(loc);
    ASSERT_TRUE(rec) << loc;
    EXPECT_EQ(rec->Status, "Blacklisted") << loc;
    // Each failing URL of f1 is tried twice before its own blacklist record is written.
    EXPECT_EQ(rec->DownloadRetryCount, 2) << loc;
  }
  EXPECT_EQ(Record(Pkg("SHA256", "s1") + "/s.zip")->Status, "Downloaded");
  EXPECT_EQ(Record(Pkg("SHA256", "o1") + "/o.zip")->Status, "Downloaded");
  // The second source of a package already kept makes no transfer.
  const auto calls = fake->Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "http://two/p/t.zip"), 0);
  // Six calls: bad1 twice, bad2 twice, one once and o once.
  EXPECT_EQ(calls.size(), 6u);
  EXPECT_FALSE(registry->GetEntry("f1").ok());
  EXPECT_FALSE(registry->GetEntry("s1").ok());
}

TEST_F(DownloadManagerTest, ResumedRecordsOfOneChecksumShareTheOnlyWorker) {
  const Time old = Time::Now().Add(-10s);
  // Two stale records of one checksum under different URLs; the first success makes the other's
  // transfer unnecessary.
  for (const char* url : {"http://up/p/one.zip", "http://mirror/p/two.zip"}) {
    PackageDetails r;
    r.Checksum = "r1";
    r.HashAlgorithm = "SHA256";
    r.RequestedURL = url;
    r.FileLocation = getAbsolutePath(cfg->DownloadPath, "SHA256", "r1", url);
    r.DownloadTimeStampUTC = r.LastAccessedTimeStampUTC = old;
    r.Status = "Downloading";
    r.Headers = "{}";
    r.DownloadPath = cfg->DownloadPath;
    ASSERT_FALSE(db->AddPackageRecord(r, {}));
  }
  executor = std::make_shared<DownloadExecutor>(1, stop);
  Manager()->ResumeDownloads();
  ASSERT_TRUE(executor->WaitIdleFor(20s)) << "a resumed download waits for one queued behind it";
  // One transfer with one worker shows the resumed URL didn't wait for the record queued behind
  // it.
  EXPECT_EQ(fake->Calls().size(), 1u);
  EXPECT_FALSE(registry->GetEntry("r1").ok());
}

// A forced download registered ahead of its start (while its size is
// probed) or queued for a worker is "Downloading", not the "Blacklisted" of
// the record it is to replace.
TEST_F(DownloadManagerTest, AReservedOrQueuedDownloadOfABlacklistedPackageIsDownloading) {
  fake->script = [](const std::string&) { return Script{"", "", "RequestExecutionFailed", "refused", 0}; };
  auto m = Manager();
  const std::string url = "http://up/p/tool.zip";
  m->Download(url, "ab", "SHA256", "e1", {});
  // Both attempts were refused, so the package is blacklisted before the reservations below.
  ASSERT_EQ(m->IsFileExists(url, "ab", "SHA256", "e2").status, "Blacklisted");

  // A reservation registers the URL before any download starts; a second one for the same URL
  // yields a null handle.
  ReservationPtr reserved = m->ReserveDownload(url, "ab");
  ASSERT_TRUE(reserved);
  EXPECT_FALSE(m->ReserveDownload(url, "ab")) << "reserved twice";
  EXPECT_EQ(m->IsFileExists(url, "ab", "SHA256", "e2").status, "Downloading");
  EXPECT_TRUE(m->IsExistsInCache("ab", url));
  reserved.reset();  // refused by the size check: the registration goes with the handle
  EXPECT_EQ(m->IsFileExists(url, "ab", "SHA256", "e2").status, "Blacklisted");
  EXPECT_FALSE(m->IsExistsInCache("ab", url));

  // A source that failed while another was reserved is settled when the
  // reservation goes unused.
  reserved = m->ReserveDownload("http://mirror/p/tool.zip", "cd");
  // This failing download of "cd" is settled later: its record stays "Downloading" while the
  // mirror reservation is held.
  m->Download(url, "cd", "SHA256", "e1", {});
  EXPECT_EQ(Record(Pkg("SHA256", "cd") + "/tool.zip")->Status, "Downloading");
  reserved.reset();
  EXPECT_EQ(Record(Pkg("SHA256", "cd") + "/tool.zip")->Status, "Blacklisted");

  // Taken over by the download, which drops it when it ends.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  executor = std::make_shared<DownloadExecutor>(1, stop);
  m = Manager();
  // The only worker is occupied, so the reserved download has to wait in the queue.
  ASSERT_TRUE(executor->Submit([released] { released.wait_for(10s); }));
  ASSERT_TRUE(testsupport::Eventually([&] { return executor->Running() == 1; }));
  reserved = m->ReserveDownload(url, "ab");
  // The download takes over the reservation, so dropping the local handle on the next line leaves
  // the registration in place.
  m->StartReservedDownload(reserved, url, "ab", "SHA256", "e1", {});
  reserved.reset();
  EXPECT_EQ(executor->Queued(), 1u);
  EXPECT_EQ(m->IsFileExists(url, "ab", "SHA256", "e2").status, "Downloading");
  release.set_value();
  ASSERT_TRUE(executor->WaitIdleFor(20s));
  // Six calls: the first blacklisting of ab twice, cd twice, then ab's queued download twice.
  EXPECT_EQ(fake->Calls().size(), 6u);
  EXPECT_EQ(m->IsFileExists(url, "ab", "SHA256", "e2").status, "Blacklisted");
  EXPECT_FALSE(registry->GetEntry("ab").ok());
}

// Records stored before digests were compared without case keep their
// names and are found under the digest in either case.
TEST_F(DownloadManagerTest, ADigestInEitherCaseIsOnePackage) {
  auto m = Manager();
  const std::string url = "http://up/p/tool.zip";
  m->Download(url, "AB12", "SHA256", "e1", {});
  const std::string kept = Pkg("SHA256", "AB12") + "/tool.zip";
  ASSERT_EQ(Record(kept)->Status, "Downloaded");
  FileLookup found = m->IsFileExists(url, "ab12", "SHA256", "e1");
  EXPECT_EQ(found.status, "Downloaded");
  EXPECT_EQ(found.location, "/file/" + kept);
  m->Download(url, "ab12", "SHA256", "e1", {});
  EXPECT_EQ(fake->Calls().size(), 1u) << "one package downloaded twice";

  // Being downloaded under one case is being downloaded under the other.
  ASSERT_FALSE(registry->AddEntry("cd34", url));
  EXPECT_TRUE(m->IsExistsInCache("CD34", url));
  EXPECT_EQ(m->IsFileExists(url, "Cd34", "SHA256", "e1").status, "Downloading");
  m->Download(url, "CD34", "SHA256", "e2", {});
  EXPECT_TRUE(log->Has("ERROR e2 DownloadPacakge failed to add in downloading cache endpointID: e2 checksum: CD34 "
                       "with error: already exists "));
  ASSERT_FALSE(registry->RemoveEntry("CD34", url));

  fake->script = [](const std::string&) { return Script{"", "", "RequestExecutionFailed", "refused", 0}; };
  m->Download(url, "EF56", "SHA256", "e1", {});
  // The blacklist record is found whatever the case, but only for the URL that failed.
  EXPECT_EQ(m->IsFileExists(url, "ef56", "SHA256", "e1").status, "Blacklisted");
  EXPECT_EQ(m->IsFileExists("http://up/p/other.zip", "ef56", "SHA256", "e1").status, "DoesNotExists");
}

// A process that ended before the record of a download reached the
// database left its partial body behind; nothing else would remove it.
TEST_F(DownloadManagerTest, PartialsThatNoRecordClaimsAreRemovedAtStart) {
  const std::string lost = "http://up/p/lost.zip", claimed = "http://up/p/claimed.zip", running = "http://up/p/run.zip";
  const std::string orphans = Pkg("SHA256", "o1"), held = Pkg("SHA256", "c1"), busy = Pkg("SHA256", "i1");
  for (const auto& [folder, url] :
       std::vector<std::pair<std::string, std::string>>{{orphans, lost}, {held, claimed}, {busy, running}}) {
    WriteFile(downloader::PartialPath(folder, url), "first half");
    WriteFile(downloader::ValidatorPath(folder, url), "\"v1\"");
    // An attempt folder holds a copy of the body, which is cleared along with the partial and its
    // validator.
    WriteFile(folder + "/.attempt-00ff-1/" + LastURLSegment(url), "first half");
  }
  WriteFile(orphans + "/kept.zip", "a package");
  // Its headers cannot be read: the record stays, and is not resumed.
  PackageDetails r;
  r.Checksum = "c1";
  r.HashAlgorithm = "SHA256";
  r.RequestedURL = claimed;
  r.FileLocation = getAbsolutePath(cfg->DownloadPath, "SHA256", "c1", claimed);
  r.DownloadTimeStampUTC = r.LastAccessedTimeStampUTC = Time::Now().Add(-10s);
  r.Status = "Downloading";
  r.DownloadPath = cfg->DownloadPath;
  ASSERT_FALSE(db->AddPackageRecord(r, {}));
  // A registered download marks its partials as in use, so they must be left alone.
  ASSERT_FALSE(registry->AddEntry("i1", running));  // being downloaded

  Manager()->ResumeDownloads();
  // Everything unclaimed in the orphans folder is removed; the finished package kept.zip stays.
  EXPECT_EQ(Entries(orphans), std::vector<std::string>{"kept.zip"});
  const std::string partial = afterSlash(downloader::PartialPath(held, claimed));
  // The claimed record keeps its partial and validator, but its attempt folder is still removed.
  EXPECT_EQ(Entries(held), (std::vector<std::string>{partial, partial + ".validator"}));
  // A download in progress keeps all three: partial, validator and attempt folder.
  EXPECT_EQ(Entries(busy).size(), 3u);
  // The claimed record's headers cannot be parsed, so it is not resumed and nothing is
  // transferred.
  EXPECT_TRUE(fake->Calls().empty());
  ASSERT_FALSE(registry->RemoveEntry("i1", running));
}

// Workers that end after the limit was lowered are joined: each ended
// thread left unjoined keeps its stack mapped until the process ends.
TEST(DownloadExecutorTest, WorkersEndedByALowerLimitAreJoined) {
  // Reads the process's virtual size in KiB from /proc/self/status, or 0 when the line isn't
  // there.
  auto vmKiB = [] {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("VmSize:", 0) == 0) return std::stol(line.substr(7));
    }
    return 0L;
  };
  DownloadExecutor ex(1, CancelToken::Root());
  // Eight busy workers, then a limit of one: seven of them end.
  auto round = [&ex] {
    // Each round raises the limit, runs eight blocking tasks, lowers the limit to one and releases
    // them, so seven workers end.
    ex.SetMaxWorkers(8);
    std::promise<void> go;
    std::shared_future<void> going = go.get_future().share();
    std::atomic<int> started{0};
    for (int i = 0; i < 8; ++i) {
      EXPECT_TRUE(ex.Submit([&started, going] {
        ++started;
        going.wait_for(10s);
      }));
    }
    ex.SetMaxWorkers(8);  // a worker for every task queued
    EXPECT_TRUE(testsupport::Eventually([&] { return started.load() == 8; }, 10s));
    ex.SetMaxWorkers(1);
    go.set_value();
    EXPECT_TRUE(testsupport::Eventually([&] { return ex.Workers() == 1; }, 10s));
  };
  round();  // the allocator's per-thread arenas are made once and reused
  ex.SetMaxWorkers(1);
  const long before = vmKiB();
  for (int i = 0; i < 20; ++i) round();
  ex.SetMaxWorkers(1);
  // 140 ended threads; joined, their stacks are cached or unmapped.
  pthread_attr_t attr;
  size_t stack = 0;
  ASSERT_EQ(pthread_getattr_default_np(&attr), 0);
  pthread_attr_getstacksize(&attr, &stack);
  pthread_attr_destroy(&attr);
  // 20 rounds × 7 = 140 ended workers. If their stacks stayed mapped, VmSize would grow by about
  // 140 stacks, so the bound allows only a quarter of that.
  EXPECT_LT(vmKiB() - before, static_cast<long>(140 * stack / 1024 / 4)) << "ended workers still hold their stacks";
}

}  // namespace
}  // namespace fenwary::downloadmanager
