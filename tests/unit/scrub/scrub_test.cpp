// Scrub passes against the real catalogue, real files and the injected
// clock.
#include "src/scrub/scrub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <numeric>
#include <thread>

#include "common/checksum/checksum.h"
#include "src/cache/cache_db_impl.h"
#include "tests/support/capture_log.h"
#include "tests/support/fault_env.h"
#include "tests/support/http_server.h"

namespace fenwary::scrub {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using gateway::PackageDetails;

std::string Hex(const checksum::Type& t, const std::string& text) {
  return checksum::CalculateText(*checksum::GetService(t).value(), text).value();
}

class ScrubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = std::make_shared<model::Config>();
    c->DownloadPath = dir.path();
    c->ScrubReadRateInMBPerSecond = 1000;
    cfg = c;
    catalogue = cache::NewCacheDb(nullptr, cfg, nullptr);
    ASSERT_FALSE(catalogue->Init());
  }

  // A "Downloaded" package whose file holds `content`, recorded with the
  // digest of `recorded` (the same text for an intact copy).
  PackageDetails Add(const std::string& name, const std::string& content, const std::string& recorded,
                     const std::string& type = "SHA256") {
    const checksum::Type t = type == "MD5" ? checksum::MD5() : checksum::SHA256();
    PackageDetails r;
    r.Checksum = Hex(t, recorded);
    r.HashAlgorithm = type;
    r.FileLocation = dir.path() + "/" + type + "/" + r.Checksum + "/" + name;
    r.Filename = name;
    r.FileSizeInBytes = static_cast<int64_t>(content.size());
    r.Status = "Downloaded";
    r.DownloadPath = dir.path();
    r.DownloadTimeStampUTC = Time::FromUnix(1600000000);
    r.LastAccessedTimeStampUTC = Time::FromUnix(1600000100);
    fs::create_directories(fs::path(r.FileLocation).parent_path());
    std::ofstream(r.FileLocation, std::ios::binary) << content;
    EXPECT_FALSE(catalogue->AddPackageRecord(r, {}));
    return r;
  }
  PackageDetails Record(const std::string& loc) { return catalogue->GetPackageRecord(loc, {}).value(); }

  ScrubberPtr Make(std::function<bool(const std::string&)> downloading = nullptr, std::string lastPassFile = "") {
    Parts p;
    p.LastPassFile = std::move(lastPassFile);
    p.Cfg = cfg;
    p.Logger = log;
    p.Catalogue = catalogue;
    p.Env = clock;
    p.IsDownloading = std::move(downloading);
    p.Report = [this](const std::string& msg, const std::string&) {
      std::lock_guard<std::mutex> l(reportsMu);
      reports.push_back(msg);
    };
    return NewScrubber(p);
  }

  testsupport::TempDir dir;
  model::ConfigPtr cfg;
  cache::CacheDbPtr catalogue;
  std::shared_ptr<testsupport::CaptureLog> log = std::make_shared<testsupport::CaptureLog>();
  std::shared_ptr<testsupport::FaultEnv> clock = std::make_shared<testsupport::FaultEnv>();
  // Moves the manual clock by each pause asked of it from the `from`th on,
  // once the pause has begun, until `done`.
  std::thread Mover(size_t from, std::atomic<bool>& done) {
    return std::thread([this, from, &done] {
      for (size_t next = from; !done;) {
        if (clock->Sleeps().size() > next && clock->Sleepers() > 0) {
          clock->Advance(clock->Sleeps()[next++]);
        } else {
          std::this_thread::sleep_for(1ms);
        }
      }
    });
  }
  std::vector<std::string> Reports() {
    std::lock_guard<std::mutex> l(reportsMu);
    return reports;
  }
  std::mutex reportsMu;
  std::vector<std::string> reports;  // guarded by reportsMu
};

TEST_F(ScrubTest, ACorruptedCopyIsRemovedAndReportedWhileTheRestIsLeftAlone) {
  const PackageDetails good = Add("good.zip", "intact bytes", "intact bytes");
  const PackageDetails md5 = Add("old.pkg", "md5 package", "md5 package", "MD5");
  const PackageDetails bad = Add("bad.zip", "flipped bytEs", "flipped bytes");
  const PackageDetails served = Add("served.zip", "served bytEs", "served bytes");
  const PackageDetails fetching = Add("fetching.zip", "fetching bytEs", "fetching bytes");
  // A transfer of the served copy is under way throughout.
  auto pin = PinServing(served.FileLocation);
  std::ifstream transfer(served.FileLocation, std::ios::binary);

  PassStats stats = Make([&](const std::string& sum) { return sum == fetching.Checksum; })->RunPass(CancelToken::Root());
  EXPECT_EQ(stats.checked, 4);
  EXPECT_EQ(stats.corrupted, 2);
  EXPECT_EQ(stats.skipped, 1);

  // Removed or kept, file and record alike; no last-access time changes.
  auto expect = [&](const PackageDetails& r, bool kept) {
    SCOPED_TRACE(r.Filename);
    EXPECT_EQ(fs::exists(r.FileLocation), kept);
    const PackageDetails now = Record(r.FileLocation);
    EXPECT_EQ(now.Status, kept ? "Downloaded" : "DoesNotExists");
    EXPECT_EQ(now.Deleted, !kept);
    EXPECT_EQ(now.LastAccessedTimeStampUTC, r.LastAccessedTimeStampUTC);
  };
  for (const PackageDetails* r : {&bad, &served}) expect(*r, false);
  for (const PackageDetails* r : {&good, &md5, &fetching}) expect(*r, true);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].rfind("PackageCorrupted : package at " + bad.FileLocation + " ", 0), 0u) << reports[0];
  EXPECT_EQ(reports[1].rfind("PackageCorrupted : package at " + served.FileLocation + " ", 0), 0u) << reports[1];
  EXPECT_TRUE(log->Has("ERROR GATEWAY-PLUGIN PackageCorrupted")) << log->Dump();
  // The transfer under way ends with the bytes it had.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(transfer), {}), "served bytEs");

  // Once no longer downloading, the spoiled copy goes in the next pass.
  EXPECT_EQ(Make()->RunPass(CancelToken::Root()).corrupted, 1);
  EXPECT_FALSE(fs::exists(fetching.FileLocation));
}

// Reading goes at the configured rate: the pauses add up to size / rate on
// the injected clock, which moves only as far as each pause asks.
TEST_F(ScrubTest, TheReadRateIsHonoured) {
  const std::string content(6 << 20, 'r');
  Add("six.bin", content, content);
  clock->UseManualClock(Time::FromUnix(1700000000));
  struct Case {
    double rate;
    Duration expected;
  };
  for (const Case& tc : {Case{2, 3s}, Case{0.5, 12s}, Case{0, std::chrono::milliseconds(120)}}) {
    SCOPED_TRACE(tc.rate);
    auto c = std::make_shared<model::Config>(*cfg);
    c->ScrubReadRateInMBPerSecond = tc.rate;
    cfg = c;
    const size_t before = clock->Sleeps().size();
    std::atomic<bool> done{false};
    std::thread mover = Mover(before, done);
    PassStats stats = Make()->RunPass(CancelToken::Root());
    done = true;
    mover.join();
    EXPECT_EQ(stats.checked, 1);
    EXPECT_EQ(stats.bytes, static_cast<int64_t>(content.size()));
    const auto sleeps = clock->Sleeps();
    const Duration total = std::accumulate(sleeps.begin() + static_cast<ptrdiff_t>(before), sleeps.end(), Duration{});
    EXPECT_EQ(sleeps.size() - before, 6u);
    EXPECT_NEAR(std::chrono::duration<double>(total).count(), std::chrono::duration<double>(tc.expected).count(),
                0.001);
  }
}

// Passes come every interval of the injected clock; 0 switches them off.
TEST_F(ScrubTest, PassesFollowTheIntervalAndZeroIsOff) {
  const PackageDetails bad = Add("bad.zip", "flipped bytEs", "flipped bytes");
  auto c = std::make_shared<model::Config>(*cfg);
  c->ScrubIntervalInHours = 0;
  cfg = c;
  auto off = std::async(std::launch::async, [s = Make()] { s->Loop(CancelToken::Root()); });
  ASSERT_EQ(off.wait_for(5s), std::future_status::ready);

  c = std::make_shared<model::Config>(*cfg);
  c->ScrubIntervalInHours = 0.001;
  cfg = c;
  clock->UseManualClock(Time::FromUnix(1700000000));
  CancelToken stop = CancelToken::Root();
  auto loop = std::async(std::launch::async, [s = Make(), stop] { s->Loop(stop); });
  ASSERT_TRUE(clock->AwaitSleepers(1));
  EXPECT_TRUE(fs::exists(bad.FileLocation));
  EXPECT_EQ(clock->Sleeps(), std::vector<Duration>{3600ms});
  std::atomic<bool> done{false};
  std::thread mover = Mover(1, done);  // the reads' pauses
  clock->Advance(3600ms);
  for (int i = 0; i < 2000 && Reports().empty(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(Reports().size(), 1u);
  done = true;
  mover.join();
  stop.Cancel();
  ASSERT_EQ(loop.wait_for(5s), std::future_status::ready);
}

// The interval counts from the last finished pass, kept in a file: a new
// loop (a reload, a restart) does not start the count again.
TEST_F(ScrubTest, TheIntervalCountsFromTheKeptLastPass) {
  const PackageDetails bad = Add("bad.zip", "flipped bytEs", "flipped bytes");
  auto c = std::make_shared<model::Config>(*cfg);
  c->ScrubIntervalInHours = 0.001;  // 3.6 s
  cfg = c;
  testsupport::TempDir db;
  const std::string kept = db.path() + "/scrub_last_pass";
  const Time t0 = Time::FromUnix(1700000000);
  clock->UseManualClock(t0);
  auto readKept = [&] {
    std::ifstream f(kept);
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  // Runs a loop until it waits for its next pass; what it then waits.
  auto waitOfANewLoop = [&](size_t& sleeps) {
    CancelToken stop = CancelToken::Root();
    auto loop = std::async(std::launch::async, [s = Make(nullptr, kept), stop] { s->Loop(stop); });
    EXPECT_TRUE(clock->AwaitSleepers(1));
    stop.Cancel();
    EXPECT_EQ(loop.wait_for(5s), std::future_status::ready);
    const auto all = clock->Sleeps();
    sleeps = all.size();
    return all.empty() ? Duration{} : all.back();
  };

  // Nothing kept: a full interval from now, and now is kept.
  size_t sleeps = 0;
  EXPECT_EQ(waitOfANewLoop(sleeps), 3600ms);
  EXPECT_EQ(readKept(), "1700000000\n");
  // Three seconds on, a new loop waits only the rest.
  clock->Advance(3000ms);
  EXPECT_EQ(waitOfANewLoop(sleeps), 600ms);
  // A kept time in the future (the clock was set back) is taken as now.
  std::ofstream(kept) << "1800000000\n";
  EXPECT_EQ(waitOfANewLoop(sleeps), 3600ms);

  // Overdue: the pass runs at once, and its end is kept.
  std::ofstream(kept) << "1699990000\n";
  CancelToken stop = CancelToken::Root();
  std::atomic<bool> done{false};
  std::thread mover = Mover(sleeps, done);  // the reads' pauses
  auto loop = std::async(std::launch::async, [s = Make(nullptr, kept), stop] { s->Loop(stop); });
  for (int i = 0; i < 2000 && Reports().empty(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(Reports().size(), 1u);
  EXPECT_FALSE(fs::exists(bad.FileLocation));
  for (int i = 0; i < 2000 && readKept() == "1699990000\n"; ++i) std::this_thread::sleep_for(5ms);
  done = true;
  mover.join();
  stop.Cancel();
  ASSERT_EQ(loop.wait_for(5s), std::future_status::ready);
  EXPECT_GE(std::stoll(readKept()), t0.Unix() + 3);
}

}  // namespace
}  // namespace fenwary::scrub
