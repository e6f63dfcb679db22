/*
 * Tests the cleanup pass, which removes stale Downloading package records and their files, and the
 * loop that repeats it. The fixture builds a real catalogue store in a temporary tree and adds
 * records whose files are ten bytes long. It makes each cleanup object from a retry count and
 * delay, whose product sets the stale period. Later tests swap in a FakeCacheDb to drive
 * selection, lookup and update, and a manual clock to control the loop's sleeps. Deleted and
 * Untouched check both the stored record and the file on disk.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "src/cache/downloading_cache.h"
#include "src/cleanup/cleanup_dal.h"
#include "tests/support/eventually.h"
#include "tests/support/fault_env.h"
#include "tests/unit/purging/housekeeping_support.h"

namespace fenwary::cleanup {
namespace {

using gateway::PackageDetails;
using testing::Exists;
using testing::Package;
using testing::SecondsAgo;
using testing::WriteFileOfSize;
using namespace std::chrono_literals;

using testsupport::Eventually;

class CleanupTest : public ::testing::Test {
 protected:
  // Only the download path, retry count and retry delay are set; the rest of Config keeps its
  // defaults.
  std::shared_ptr<model::Config> Cfg(int64_t retry, int64_t delay) {
    auto c = std::make_shared<model::Config>();
    c->DownloadPath = tree.download;
    c->DownloadRetry = retry;
    c->DownloadRetryDelayInSeconds = delay;
    return c;
  }
  // live, when given, says which checksum and URL pairs are still downloading. The cleanup and
  // purging objects share one config, log and store.
  CleanupDalPtr Make(int64_t retry, int64_t delay, IsDownloadingFn live = nullptr) {
    auto cfg = Cfg(retry, delay);
    return NewCleanupDal(cfg, log, stores.catalogue, purging::NewPurgingDal(cfg, log, stores.catalogue),
                         std::move(live));
  }
  // Sets both the start and last-access times that many seconds back. A false Error from
  // AddPackageRecord means the record was stored.
  PackageDetails Add(const std::string& checksum, std::string status, int64_t startedSecondsAgo) {
    PackageDetails p = Package(tree.download, checksum, std::move(status), SecondsAgo(startedSecondsAgo),
                               SecondsAgo(startedSecondsAgo));
    WriteFileOfSize(p.FileLocation, 10);
    EXPECT_FALSE(stores.catalogue->AddPackageRecord(p, {}));
    return p;
  }
  bool Deleted(const PackageDetails& p) {
    auto s = stores.catalogue->GetPackageRecord(p.FileLocation, {});
    EXPECT_TRUE(s.ok());
    // A deleted record stays in the store, flagged Deleted with status DoesNotExists, and its file
    // is gone.
    return s.ok() && s->Deleted && s->Status == "DoesNotExists" && !Exists(p.FileLocation);
  }
  bool Untouched(const PackageDetails& p) {
    auto s = stores.catalogue->GetPackageRecord(p.FileLocation, {});
    // The record must still equal the one added, and its file must still exist.
    return s.ok() && s.value() == p && Exists(p.FileLocation);
  }

  testing::TempTree tree;
  std::shared_ptr<testsupport::CaptureLog> log = std::make_shared<testsupport::CaptureLog>();
  testing::RealStores stores{tree, std::make_shared<model::Config>(), log};
};

TEST_F(CleanupTest, PassDeletesOnlyDownloadsOlderThanThePeriodLessThirtySeconds) {
  // 3 x 60 s: stale once started more than 150 s ago.
  PackageDetails stale = Add("stale", "Downloading", 160);
  PackageDetails young = Add("young", "Downloading", 140);
  // Only Downloading records are candidates: Downloaded, Blacklisted and DoesNotExists records
  // stay, whatever their age.
  PackageDetails done = Add("done", "Downloaded", 86400);
  PackageDetails black = Add("black", "Blacklisted", 86400);
  PackageDetails gone = Add("gone", "DoesNotExists", 86400);
  // RunPassForTest runs one pass and returns its Error, false on success.
  ASSERT_FALSE(Make(3, 60)->RunPassForTest());
  EXPECT_TRUE(Deleted(stale));
  for (const auto& p : {young, done, black, gone}) EXPECT_TRUE(Untouched(p)) << p.Checksum;

  auto entries = log->Entries();
  ASSERT_FALSE(entries.empty());
  // The first log line starts with the current time and carries the expiry time, both printed in
  // UTC.
  EXPECT_EQ(entries[0].message.rfind("currentTime ", 0), 0u) << entries[0].message;
  EXPECT_NE(entries[0].message.find(" +0000 UTC downloadExpirationTime "), std::string::npos);
  EXPECT_TRUE(log->Has("deleting stale downloading packages [{Checksum:stale "));
  EXPECT_TRUE(log->Has("File deleted saved at location: " + stale.FileLocation));
}

TEST_F(CleanupTest, PeriodOfThirtySecondsOrLessTakesEveryDownload) {
  struct Case {
    const char* name;
    int64_t retry, delay;
  };
  // The products 0, 30 and -10 seconds are all 30 s or less. The cut-off is then at or after now,
  // so even a download started one second ago is stale.
  const Case cases[] = {{"0 x 0", 0, 0}, {"1 x 30", 1, 30}, {"2 x -5", 2, -5}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new checksum per case keeps each record apart in the shared store.
    PackageDetails p = Add("p" + std::to_string(n++), "Downloading", 1);
    ASSERT_FALSE(Make(c.retry, c.delay)->RunPassForTest());
    EXPECT_TRUE(Deleted(p));
  }
}

TEST_F(CleanupTest, LiveDownloadsAreNotStale) {
  PackageDetails live = Add("live", "Downloading", 3600);
  PackageDetails sameSumOtherUrl = Add("live2", "Downloading", 3600);
  sameSumOtherUrl.Checksum = "live";  // same package, asked for from another URL
  // The record at the second location is written again under checksum live with its own URL. The
  // live check must therefore match the URL as well as the checksum.
  ASSERT_FALSE(stores.catalogue->AddPackageRecord(sameSumOtherUrl, {}));
  PackageDetails dead = Add("dead", "Downloading", 3600);

  // Only live's checksum paired with live's URL is reported as downloading.
  std::set<std::pair<std::string, std::string>> running{{"live", live.RequestedURL}};
  ASSERT_FALSE(Make(3, 60, [&](const std::string& sum, const std::string& url) {
                 return running.count({sum, url}) != 0;
               })->RunPassForTest());
  EXPECT_TRUE(Untouched(live));
  EXPECT_TRUE(Deleted(sameSumOtherUrl));
  EXPECT_TRUE(Deleted(dead));
  // A record skipped because its download is running is logged with its location.
  EXPECT_TRUE(log->Has("not deleted: " + live.FileLocation));
}

// A download that completes between the pass's selection and its deletion
// leaves a fresh record under the location lock: the pass leaves the record
// and its file alone.
TEST_F(CleanupTest, ADownloadCompletingAfterTheSelectionIsLeftAlone) {
  const PackageDetails pkg = Add("racing", "Downloading", 3600);
  auto fake = std::make_shared<testing::FakeCacheDb>();
  PackageDetails fresh = pkg;
  // Returns the selection built from the old record, then changes fresh. The later lookup under
  // the location lock therefore sees a Downloaded record with a new access time.
  fake->staleDownloading = [&](const Time&) -> Result<cache::PackageList> {
    cache::PackageList snapshot{pkg};
    fresh.Status = "Downloaded";
    fresh.LastAccessedTimeStampUTC = Time::Now();
    return snapshot;
  };
  fake->lookup = [&](const std::string&) -> Result<PackageDetails> { return fresh; };
  int writes = 0;
  // Counts store writes; zero writes shows the pass made no update once the looked-up record no
  // longer matched the selection.
  fake->update = [&](const PackageDetails&) {
    ++writes;
    return Error();
  };
  auto cfg = Cfg(3, 60);
  ASSERT_FALSE(NewCleanupDal(cfg, log, fake, purging::NewPurgingDal(cfg, log, fake), nullptr)->RunPassForTest());
  EXPECT_TRUE(Exists(pkg.FileLocation));
  EXPECT_EQ(writes, 0);
}

TEST_F(CleanupTest, RegistryCheckFollowsTheDownloadingRegistry) {
  // Uses the process-wide downloading registry; an entry counts only for the exact checksum and
  // URL pair it was added with.
  auto registry = cache::GetDownloadingCache(log);
  IsDownloadingFn live = RegistryIsDownloading();
  EXPECT_FALSE(live("sum-r", "https://a/x"));
  ASSERT_FALSE(registry->AddEntry("sum-r", "https://a/x"));
  EXPECT_TRUE(live("sum-r", "https://a/x"));
  EXPECT_FALSE(live("sum-r", "https://b/x"));
  ASSERT_FALSE(registry->RemoveEntry("sum-r", "https://a/x"));
  EXPECT_FALSE(live("sum-r", "https://a/x"));
}

TEST_F(CleanupTest, EmptyPassLogsTheEmptyList) {
  Add("done", "Downloaded", 86400);
  ASSERT_FALSE(Make(3, 60)->RunPassForTest());
  // Even with nothing to delete, the pass logs the empty list and then a separate line saying none
  // were found.
  EXPECT_TRUE(log->Has("deleting stale downloading packages []"));
  EXPECT_TRUE(log->Has("no stale downloading packages found"));
}

TEST_F(CleanupTest, FailuresOfThePass) {
  auto cfg = Cfg(3, 60);
  auto fake = std::make_shared<testing::FakeCacheDb>();
  auto pass = [&] {
    return NewCleanupDal(cfg, log, fake, purging::NewPurgingDal(cfg, log, fake), nullptr)->RunPassForTest();
  };

  // A store error during selection ends the pass with that error wrapped in a fixed message.
  fake->staleDownloading = [](const Time&) { return Result<cache::PackageList>(Error::New("store gone")); };
  EXPECT_EQ(pass().Text(), "failed to get stale downloading packages from DB with error: store gone");

  // An exception during selection is caught. The pass returns no error and logs the message with a
  // stack trace field.
  fake->staleDownloading = [](const Time&) -> Result<cache::PackageList> { throw std::runtime_error("boom"); };
  EXPECT_FALSE(pass());
  EXPECT_TRUE(log->Has("cleanupDownloadingFailed panic recovered in cleanupDownloading with error: boom, stack trace:  "));

  // One record that cannot be deleted does not stop the others.
  PackageDetails outside = Package(tree.download, "out", "Downloading", SecondsAgo(3600), SecondsAgo(3600));
  // The location lies outside the download folder, and updating this record also fails.
  outside.FileLocation = "/etc/hostname";
  PackageDetails inside = Package(tree.download, "in", "Downloading", SecondsAgo(3600), SecondsAgo(3600));
  WriteFileOfSize(inside.FileLocation, 10);
  fake->staleDownloading = [&](const Time&) { return Result<cache::PackageList>(cache::PackageList{outside, inside}); };
  fake->lookup = [&](const std::string& loc) -> Result<PackageDetails> { return loc == inside.FileLocation ? inside : outside; };
  // Update fails only for checksum out; that failure is logged, and the pass still deletes in.
  fake->update = [](const PackageDetails& r) { return r.Checksum == "out" ? Error::New("read only") : Error(); };
  EXPECT_FALSE(pass());
  EXPECT_TRUE(log->Has("FailedToDeletePackage failed to delete filepackage with error failed to update filepackage: {out "));
  EXPECT_TRUE(Exists("/etc/hostname"));  // outside the download folder: never removed
  EXPECT_FALSE(Exists(inside.FileLocation));
}

TEST_F(CleanupTest, LoopPrintsTheConfigurationRunsPassesAndStops) {
  // A period of 1 x 1 second on the real clock. Every pass fails at selection, and the loop keeps
  // going.
  auto cfg = Cfg(1, 1);
  auto fake = std::make_shared<testing::FakeCacheDb>();
  std::atomic<int> passes{0};
  fake->staleDownloading = [&](const Time&) {
    ++passes;
    return Result<cache::PackageList>(Error::New("store gone"));
  };
  auto c = NewCleanupDal(cfg, log, fake, purging::NewPurgingDal(cfg, log, fake), nullptr);
  CancelToken stop = CancelToken::Root();
  ::testing::internal::CaptureStdout();
  // Runs until stop is cancelled; the loop prints the configuration as its first line on stdout.
  std::thread loop([&] { c->CleanStaleDownloads(stop); });
  // The first pass comes one period after the start, and failures go on.
  EXPECT_TRUE(Eventually([&] { return passes.load() >= 2; }));
  stop.Cancel();
  loop.join();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.substr(0, out.find('\n') + 1), cfg->ToString() + "\n");
  EXPECT_TRUE(log->Has("CleanupDownloadingFailed failed to delete freezed downloading package with  error: "
                       "failed to get stale downloading packages from DB with error: store gone"));
}

TEST_F(CleanupTest, LoopWithoutAPeriodDoesNotSpin) {
  // Retry 0 with delay 60 gives a zero period. The manual clock shows the loop still waits 60 s
  // before each pass rather than running passes back to back.
  auto cfg = Cfg(0, 60);
  auto fake = std::make_shared<testing::FakeCacheDb>();
  std::atomic<int> passes{0};
  fake->staleDownloading = [&](const Time&) {
    ++passes;
    return Result<cache::PackageList>(cache::PackageList{});
  };
  auto clock = std::make_shared<testsupport::FaultEnv>();
  // With the manual clock, sleeps block until Advance, and each requested duration is recorded.
  clock->UseManualClock(Time::FromUnix(1700000000));
  auto c = NewCleanupDal(cfg, log, fake, purging::NewPurgingDal(cfg, log, fake), nullptr, clock);
  CancelToken stop = CancelToken::Root();
  ::testing::internal::CaptureStdout();
  std::thread loop([&] { c->CleanStaleDownloads(stop); });
  // The loop must be asleep with no pass run before the first wait ends.
  ASSERT_TRUE(clock->AwaitSleepers(1));
  EXPECT_EQ(passes.load(), 0);
  clock->Advance(60s);
  EXPECT_TRUE(Eventually([&] { return passes.load() == 1; }));
  // After one pass the loop is asleep again for a second 60 s wait, with no extra pass in between.
  ASSERT_TRUE(Eventually([&] { return clock->Sleeps().size() == 2 && clock->Sleepers() == 1; }));
  EXPECT_EQ(passes.load(), 1);
  EXPECT_EQ(clock->Sleeps(), (std::vector<Duration>{60s, 60s}));
  stop.Cancel();
  loop.join();
  ::testing::internal::GetCapturedStdout();
}

}  // namespace
}  // namespace fenwary::cleanup
