/*
 * Tests the purge logic of the download cache against a real catalogue in a temporary tree.
 * CleanUp deletes by age, oldest first; LimitBlacklisted caps blacklisted records; ForceCleanUp
 * and ForceCleanUpAfter delete the least recently accessed packages until the download folder fits
 * the size limit; DeletePackage removes a package file and marks its record. Fake stores stand in
 * where a test needs a failing query, a record that changes partway through, or a blocked call.
 * Deleted packages keep their record, marked Deleted with Status "DoesNotExists".
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include "src/purging/purging_dal.h"
#include "tests/unit/purging/housekeeping_support.h"

namespace fenwary::purging {
namespace {

using gateway::PackageDetails;
using testing::Exists;
using testing::Package;
using testing::SecondsAgo;
using testing::WriteFileOfSize;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int64_t kDay = 86400;

class PurgingTest : public ::testing::Test {
 protected:
  // A config for the purge under test: the tree's download folder, the age limit in days and the
  // size limit in MB.
  std::shared_ptr<model::Config> NewCfg(int64_t days, int64_t maxMB) {
    auto c = std::make_shared<model::Config>();
    c->DownloadPath = tree.download;
    c->OldDownloadsToKeepInDaysInt = days;
    c->MaxAllowedSizeInMBInt = maxMB;
    return c;
  }
  PurgingDalPtr Make(int64_t days, int64_t maxMB) { return NewPurgingDal(NewCfg(days, maxMB), log, stores.catalogue); }

  // Adds the record and, for size > 0, its file.
  PackageDetails Add(const std::string& checksum, Time lastAccessed, int64_t size = 10,
                     std::string status = "Downloaded") {
    // The record is added even when size is 0 and no file is written.
    PackageDetails p = Package(tree.download, checksum, std::move(status), lastAccessed);
    if (size > 0) WriteFileOfSize(p.FileLocation, size);
    EXPECT_FALSE(stores.catalogue->AddPackageRecord(p, {}));
    return p;
  }
  PackageDetails Stored(const PackageDetails& p) {
    // Looks the record up by its file location. On failure it returns an empty record, so the
    // checks that follow fail instead of crashing.
    auto r = stores.catalogue->GetPackageRecord(p.FileLocation, {});
    EXPECT_TRUE(r.ok()) << r.error().Text();
    return r.ok() ? r.value() : PackageDetails{};
  }
  void ExpectDeleted(const PackageDetails& p) {
    EXPECT_FALSE(Exists(p.FileLocation)) << p.FileLocation;
    PackageDetails s = Stored(p);
    EXPECT_TRUE(s.Deleted) << p.FileLocation;
    EXPECT_EQ(s.Status, "DoesNotExists") << p.FileLocation;
  }
  void ExpectUntouched(const PackageDetails& p, bool withFile = true) {
    EXPECT_EQ(Exists(p.FileLocation), withFile) << p.FileLocation;
    // The whole stored record must equal the one that was added.
    EXPECT_EQ(Stored(p), p) << p.FileLocation;
  }

  testing::TempTree tree;
  std::shared_ptr<testsupport::CaptureLog> log = std::make_shared<testsupport::CaptureLog>();
  // Members are built in the order they are declared, so tree and log already exist when stores is
  // built from them.
  testing::RealStores stores{tree, std::make_shared<model::Config>(), log};
};

TEST_F(PurgingTest, CleanUpDeletesByAgeLimit) {
  struct Case {
    const char* name;
    int64_t days;
    int64_t accessedSecondsAgo;  // negative: in the future
    bool deleted;
  };
  // The cutoff is now minus the given number of days. With 40 days, access 41 days ago is before
  // the cutoff and is deleted, while 39 days ago is kept. With -2 days the cutoff is two days in
  // the future, so access one day ahead is deleted and access three days ahead is kept.
  const Case cases[] = {
      {"40 days, 41 days ago", 40, 41 * kDay, true},
      {"40 days, 39 days ago", 40, 39 * kDay, false},
      {"0 days, 5 s ago", 0, 5, true},
      {"0 days, in a minute", 0, -60, false},
      {"-2 days, now", -2, 0, true},
      {"-2 days, in a day", -2, -kDay, true},
      {"-2 days, in 3 days", -2, -3 * kDay, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own checksum. Records from earlier cases stay in the catalogue and are
    // already marked by then.
    PackageDetails p = Add("age" + std::to_string(n++), SecondsAgo(c.accessedSecondsAgo));
    ASSERT_FALSE(Make(c.days, 20000)->CleanUp());
    if (c.deleted) {
      ExpectDeleted(p);
      EXPECT_TRUE(log->Has("File deleted saved at location: " + p.FileLocation));
    } else {
      ExpectUntouched(p);
    }
  }
}

TEST_F(PurgingTest, CleanUpOldestFirstSkipsDeletedAndGoesOnAfterAFailure) {
  // Already deleted: never selected again, even though a file sits at its
  // location.
  PackageDetails gone = Add("gone", SecondsAgo(100 * kDay), 10, "DoesNotExists");
  // Marked as deleted through an update, so the age purge skips it even though its file is still
  // there.
  gone.Deleted = true;
  ASSERT_FALSE(stores.catalogue->UpdatePackageRecord(gone, {}));
  PackageDetails older = Add("older", SecondsAgo(50 * kDay));
  // With size 0 there is no file, yet this "Downloading" record is still deleted by age.
  PackageDetails old = Add("old", SecondsAgo(45 * kDay), 0, "Downloading");  // no file
  // Outside the download folder: its record is marked, its file left alone.
  PackageDetails outside = Package(tree.download, "outside", "Downloaded", SecondsAgo(60 * kDay));
  // This location is under root but outside the download folder.
  outside.FileLocation = paths::Join(tree.root, "elsewhere/file.pkg");
  WriteFileOfSize(outside.FileLocation, 10);
  ASSERT_FALSE(stores.catalogue->AddPackageRecord(outside, {}));

  ASSERT_FALSE(Make(40, 20000)->CleanUp());

  ExpectUntouched(gone);
  EXPECT_TRUE(Exists(outside.FileLocation));
  EXPECT_EQ(Stored(outside).Status, "DoesNotExists");
  ExpectDeleted(older);
  ExpectDeleted(old);
  std::vector<std::string> order;
  for (const auto& e : log->Entries()) {
    if (e.message.rfind("File deleted saved at location: ", 0) == 0) order.push_back(e.message);
  }
  // Deletions happen oldest first: outside (60 days), older (50), old (45). gone, at 100 days, is
  // left out because it is already marked.
  EXPECT_EQ(order, (std::vector<std::string>{"File deleted saved at location: " + outside.FileLocation,
                                             "File deleted saved at location: " + older.FileLocation,
                                             "File deleted saved at location: " + old.FileLocation}));
  EXPECT_TRUE(log->Has("not inside the download folder"));
}

// Blacklisted records hold no file: the age purge removes them, and never
// more than kMaxBlacklisted are kept.
TEST_F(PurgingTest, BlacklistedRecordsGoByAgeAndBeyondTheCap) {
  auto blacklist = [&](const std::string& sum, Time at) {
    PackageDetails p = Package(tree.download, sum, "Blacklisted", at);
    p.Deleted = true;
    EXPECT_FALSE(stores.catalogue->AddPackageRecord(p, {}));
    return p;
  };
  PackageDetails old = blacklist("old", SecondsAgo(41 * kDay));
  PackageDetails recent = blacklist("recent", SecondsAgo(39 * kDay));
  ASSERT_FALSE(Make(40, 20000)->CleanUp());
  // A blacklisted record past the age limit is removed from the catalogue, not only marked.
  EXPECT_FALSE(stores.catalogue->GetPackageRecord(old.FileLocation, {}).ok());
  EXPECT_EQ(Stored(recent), recent);

  // recent is the oldest of kMaxBlacklisted + 2: it and the next go.
  for (size_t i = 0; i < kMaxBlacklisted + 1; ++i) blacklist(std::string("b").append(std::to_string(i)), SecondsAgo(kDay - static_cast<int64_t>(i)));
  Make(40, 20000)->LimitBlacklisted();
  auto left = stores.catalogue->GetAllBlacklistedPackages();
  ASSERT_TRUE(left.ok());
  EXPECT_EQ(left.value().size(), kMaxBlacklisted);
  EXPECT_FALSE(stores.catalogue->GetPackageRecord(recent.FileLocation, {}).ok());
  EXPECT_FALSE(stores.catalogue->GetPackageRecord(Package(tree.download, "b0", "", Time()).FileLocation, {}).ok());
  EXPECT_TRUE(stores.catalogue->GetPackageRecord(Package(tree.download, "b1", "", Time()).FileLocation, {}).ok());
  size_t lines = 0;
  // Trimming is reported in one log line, not one line per record.
  for (const auto& e : log->Entries()) lines += e.message.find("oldest blacklisted records") != std::string::npos;
  EXPECT_EQ(lines, 1u);
}

// A download that completes (or a serve that lands) between the selection
// and the deletion makes the selected record stale: it is left alone.
TEST_F(PurgingTest, ARecordThatChangedSinceItsSelectionIsLeftAlone) {
  // The orphan file brings the folder to 3 MiB, over the 1 MB limit used below, so the size purge
  // also selects pkg.
  PackageDetails pkg = Add("busy", SecondsAgo(50 * kDay), kMiB);
  WriteFileOfSize(paths::Join(tree.download, "orphan"), 2 * kMiB);
  for (bool bySize : {false, true}) {
    SCOPED_TRACE(bySize ? "size purge" : "age purge");
    auto fake = std::make_shared<testing::FakeCacheDb>();
    PackageDetails fresh = pkg;
    // Returns the old snapshot, then changes fresh as if a download had finished. The later lookup
    // returns fresh, so the purge sees that the record has changed.
    fake->oldPackages = [&](int64_t, const Time&) -> Result<cache::PackageList> {
      cache::PackageList snapshot{pkg};
      // The download completes right after the snapshot was taken.
      fresh.LastAccessedTimeStampUTC = Time::Now();
      fresh.Status = "Downloaded";
      return snapshot;
    };
    fake->lookup = [&](const std::string&) -> Result<PackageDetails> { return fresh; };
    int writes = 0;
    // Counts catalogue writes. Any write would mean the stale record was marked deleted.
    fake->update = [&](const PackageDetails&) {
      ++writes;
      return Error();
    };
    auto p = NewPurgingDal(NewCfg(40, 1), log, fake);
    if (bySize) {
      p->ForceCleanUp();
    } else {
      ASSERT_FALSE(p->CleanUp());
    }
    EXPECT_TRUE(Exists(pkg.FileLocation));
    EXPECT_EQ(writes, 0);
  }
  EXPECT_TRUE(log->Has("package changed since it was selected, not deleted: " + pkg.FileLocation));

  // Nor is a package whose download is registered or queued.
  auto busy = NewPurgingDal(NewCfg(40, 20000), log, stores.catalogue,
                            [](const std::string& sum) { return sum == "busy"; });
  ASSERT_FALSE(busy->CleanUp());
  ExpectUntouched(pkg);
}

TEST_F(PurgingTest, CleanUpReportsAFailedQuery) {
  auto fake = std::make_shared<testing::FakeCacheDb>();
  // A failed age query is returned from CleanUp with the store's error text wrapped.
  fake->oldPackages = [](int64_t, const Time&) { return Result<cache::PackageList>(Error::New("store gone")); };
  Error err = NewPurgingDal(NewCfg(40, 1), log, fake)->CleanUp();
  EXPECT_EQ(err.Text(), "failed to get all old packages from DB with error: store gone");
}

// Only a package's own file below the record's own download folder is ever
// removed; a record pointing anywhere else is marked without touching the
// file system, so it never blocks a purge.
TEST_F(PurgingTest, DeletePackageRemovesNothingButAPackageFile) {
  WriteFileOfSize(paths::Join(tree.root, "victim"), 5);
  WriteFileOfSize(paths::Join(tree.root, "plugin/gateway/download2/x"), 5);
  WriteFileOfSize(paths::Join(tree.download, "MD5/c/running.part"), 5);
  fs::create_directories(paths::Join(tree.download, "MD5/c/sub"));
  // Each location is either the download folder itself (raw, with a trailing slash, or via ..), or
  // a path outside it, or a folder. None is a package file, so no case removes anything from disk.
  const std::string cases[] = {
      tree.download,                                         // the folder itself
      tree.download + "/",                                   // same, after cleaning
      tree.download + "/MD5/..",                             // same, after cleaning
      tree.download + "/../../../victim",                    // climbs out
      paths::Join(tree.root, "plugin/gateway/download2/x"),  // shares the name as a prefix
      paths::Join(tree.root, "victim"),
      tree.download + "/MD5/c",                              // a package folder
      tree.download + "/MD5/c/sub",                          // a folder inside one
  };
  auto p = Make(40, 20000);
  for (const auto& loc : cases) {
    SCOPED_TRACE(loc);
    PackageDetails rec = Package(tree.download, "c", "Downloaded", SecondsAgo(10));
    rec.FileLocation = loc;
    ASSERT_FALSE(stores.catalogue->AddPackageRecord(rec, {}));
    PackageDetails copy = rec;
    // The record is still marked deleted, in the copy and in the catalogue, even though no file
    // was removed.
    ASSERT_FALSE(p->DeletePackage(copy));
    EXPECT_TRUE(copy.Deleted);
    EXPECT_EQ(Stored(rec).Status, "DoesNotExists");
  }
  // DeleteFile refuses a path outside the download folder and returns an error.
  EXPECT_TRUE(p->DeleteFile(paths::Join(tree.root, "victim")));
  EXPECT_TRUE(Exists(tree.download));
  EXPECT_TRUE(Exists(paths::Join(tree.root, "victim")));
  EXPECT_TRUE(Exists(paths::Join(tree.root, "plugin/gateway/download2/x")));
  EXPECT_TRUE(Exists(paths::Join(tree.download, "MD5/c/running.part")));
  EXPECT_TRUE(Exists(paths::Join(tree.download, "MD5/c/sub")));

  // A record of an earlier download folder: its file goes from that folder.
  const std::string earlier = paths::Join(tree.root, "earlier");
  // This record's DownloadPath is the earlier folder, not the configured one, so its file is
  // removed from there.
  PackageDetails moved = Package(earlier, "m", "Downloaded", SecondsAgo(10));
  WriteFileOfSize(moved.FileLocation, 5);
  ASSERT_FALSE(stores.catalogue->AddPackageRecord(moved, {}));
  ASSERT_FALSE(p->DeletePackage(moved));
  EXPECT_FALSE(Exists(moved.FileLocation));
  EXPECT_EQ(Stored(moved).Status, "DoesNotExists");
}

TEST_F(PurgingTest, DeletePackageMarksTheRecordAlsoWhenTheFileIsMissing) {
  PackageDetails rec = Add("missing", SecondsAgo(10), 0, "Downloading");
  PackageDetails copy = rec;
  ASSERT_FALSE(Make(40, 20000)->DeletePackage(copy));
  EXPECT_TRUE(copy.Deleted);
  EXPECT_EQ(copy.Status, "DoesNotExists");
  EXPECT_EQ(Stored(rec), copy);

  // A refused catalogue write names the record; the file is gone already.
  PackageDetails other = Add("other", SecondsAgo(10));
  // A fake whose update fails, to check the error text of DeletePackage.
  auto fake = std::make_shared<testing::FakeCacheDb>();
  fake->lookup = [&](const std::string&) -> Result<PackageDetails> { return other; };
  fake->update = [](const PackageDetails&) { return Error::New("read only"); };
  Error err = NewPurgingDal(NewCfg(40, 1), log, fake)->DeletePackage(other);
  // The message starts with the record in braces and ends with the store's error text.
  EXPECT_EQ(err.Text().rfind("failed to update filepackage: {", 0), 0u) << err.Text();
  EXPECT_NE(err.Text().find(" into db with error read only"), std::string::npos) << err.Text();
  EXPECT_FALSE(Exists(other.FileLocation));
}

TEST_F(PurgingTest, DownloadDirSizeRoundsDownAndFailsOnAMissingFolder) {
  auto p = Make(40, 20000);
  // The total size is rounded down to whole MB. kMiB - 1 bytes gives 0. Adding kMiB/2 + 1 bytes
  // makes just over 1.5 MiB, which gives 1.
  WriteFileOfSize(paths::Join(tree.download, "a/b"), kMiB - 1);
  EXPECT_EQ(p->DownloadDirSizeInMB().value(), 0);
  WriteFileOfSize(paths::Join(tree.download, "c"), kMiB / 2 + 1);
  EXPECT_EQ(p->DownloadDirSizeInMB().value(), 1);

  auto cfg = NewCfg(40, 20000);
  cfg->DownloadPath = paths::Join(tree.root, "absent");
  auto size = NewPurgingDal(cfg, log, stores.catalogue)->DownloadDirSizeInMB();
  // Measuring a folder that does not exist gives an error, not a size of 0.
  EXPECT_FALSE(size.ok());
}

TEST_F(PurgingTest, ForceCleanUpDeletesOldestUntilWithinTheLimit) {
  PackageDetails a = Add("a", SecondsAgo(300), kMiB);
  PackageDetails b = Add("b", SecondsAgo(200), kMiB);
  PackageDetails c = Add("c", SecondsAgo(100), kMiB);
  WriteFileOfSize(paths::Join(tree.download, "orphan"), kMiB / 2);
  // 3.5 MiB measured as 3: a goes (2), b goes (1), then exactly the limit.
  Make(40, 1)->ForceCleanUp();
  ExpectDeleted(a);
  ExpectDeleted(b);
  ExpectUntouched(c);
  EXPECT_TRUE(log->Has("deleting package from gateway server {" + a.Checksum));
  EXPECT_TRUE(log->Has("download folder size is: 1 MaxAllowed size is 1 , nothing to do for now"));
}

TEST_F(PurgingTest, ForceCleanUpAfterADownloadSparesThePackageItKept) {
  // The new package is the least recently accessed (its record says so),
  // yet it is the one the purge was started for.
  PackageDetails kept = Add("kept", SecondsAgo(300), kMiB);
  PackageDetails other = Add("other", SecondsAgo(100), kMiB);
  WriteFileOfSize(paths::Join(tree.download, "orphan"), kMiB);
  // The named location is never chosen, even though it is the oldest. Only other is deleted, and
  // the folder stays over the limit.
  Make(40, 1)->ForceCleanUpAfter(kept.FileLocation);
  ExpectUntouched(kept);
  ExpectDeleted(other);
  // Over the limit still, with nothing else to select: the run ends.
  EXPECT_FALSE(log->Has("nothing to do for now"));
}

TEST_F(PurgingTest, ForceCleanUpStopsWhenNothingIsSelectable) {
  // Over the limit, but the only record was accessed later than now.
  PackageDetails fresh = Add("fresh", Time::FromUnix(Time::Now().Unix() + 3600), kMiB);
  WriteFileOfSize(paths::Join(tree.download, "orphan"), 2 * kMiB);
  Make(40, 1)->ForceCleanUp();
  ExpectUntouched(fresh);
  EXPECT_FALSE(log->Has("nothing to do for now"));
  EXPECT_FALSE(log->Has("deleting package from gateway server"));
}

TEST_F(PurgingTest, ForceCleanUpLogsItsFailures) {
  struct Case {
    const char* name;
    bool missingDir;
    Error queryErr;
    bool throws;
    std::string expected;
  };
  const std::string absent = paths::Join(tree.root, "absent");
  // One case for each failure path: the size measurement, the package query, and an exception
  // thrown from the query. Each must give exactly one ERROR entry starting with the expected text.
  const Case cases[] = {
      {"size", true, {}, false,
       "DownloadDirSizeInMBFailed failed to determine the size of download folder : " + absent + " with error "},
      {"query", false, Error::New("no store"), false,
       "FailedToRetrievePackage failed to get first most old package from DB with error: no store"},
      {"crash", false, {}, true, "ForceCleanupFailed panic in ForceCleanUp(),Error: disk on fire, stack trace is "},
  };
  WriteFileOfSize(paths::Join(tree.download, "big"), 2 * kMiB);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto caseLog = std::make_shared<testsupport::CaptureLog>();
    auto fake = std::make_shared<testing::FakeCacheDb>();
    fake->oldPackages = [&](int64_t, const Time&) -> Result<cache::PackageList> {
      // The exception is caught inside ForceCleanUp and logged with its message and a stack trace;
      // it does not reach the test.
      if (c.throws) throw std::runtime_error("disk on fire");
      return c.queryErr;
    };
    auto cfg = NewCfg(40, 1);
    if (c.missingDir) cfg->DownloadPath = absent;
    NewPurgingDal(cfg, caseLog, fake)->ForceCleanUp();
    auto entries = caseLog->Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, "ERROR");
    EXPECT_EQ(entries[0].message.rfind(c.expected, 0), 0u) << entries[0].message;
  }
}

TEST_F(PurgingTest, ForceCleanUpRunsNeverOverlap) {
  WriteFileOfSize(paths::Join(tree.download, "big"), 2 * kMiB);
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0, maxInside = 0, calls = 0;
  bool release = false;
  auto fake = std::make_shared<testing::FakeCacheDb>();
  // Holds each call inside the query until release is set, and records the largest number of calls
  // inside at once.
  fake->oldPackages = [&](int64_t, const Time&) -> Result<cache::PackageList> {
    std::unique_lock<std::mutex> l(mu);
    ++calls;
    maxInside = std::max(maxInside, ++inside);
    cv.notify_all();
    cv.wait_for(l, 5s, [&] { return release; });
    --inside;
    return cache::PackageList{};
  };
  auto p1 = NewPurgingDal(NewCfg(40, 1), log, fake);
  auto p2 = NewPurgingDal(NewCfg(40, 1), log, fake);  // separate objects share the lock
  std::thread t1([&] { p1->ForceCleanUp(); });
  {
    std::unique_lock<std::mutex> l(mu);
    // Waits until the first run is blocked inside the query before the second run starts.
    ASSERT_TRUE(cv.wait_for(l, 5s, [&] { return calls == 1; }));
  }
  std::thread t2([&] { p2->ForceCleanUp(); });
  std::this_thread::sleep_for(200ms);  // gives the second run the chance to overlap
  {
    std::lock_guard<std::mutex> l(mu);
    // The second run has not reached the query, so it is waiting on the lock shared by both
    // objects.
    EXPECT_EQ(calls, 1);
    release = true;
  }
  cv.notify_all();
  t1.join();
  t2.join();
  EXPECT_EQ(calls, 2);
  // Both runs did query, but never at the same time.
  EXPECT_EQ(maxInside, 1);
}

}  // namespace
}  // namespace fenwary::purging
