/*
 * Exercises the in-memory package catalogue returned by NewCacheDb: its add, update, get, delete
 * and list calls, the PackageStore versions beneath it, and write-back to and load from a local
 * database. FakeGatewayDb keeps rows in a mutex-guarded vector with a generation counter. Tests
 * can therefore tell a whole pass (no base generation) from an incremental one, and can force
 * throws, read errors or stale generations. The loop tests run WriteToLocalDB on its own thread
 * and stop it with a CancelToken. The round-trip test sends the same records through a real SQLite
 * file.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include "common/sqlite/sqlite.h"
#include "src/cache/cache_db_impl.h"
#include "src/cache/package_store.h"
#include "src/dal/gateway_db_impl.h"
#include "tests/support/capture_log.h"
#include "tests/support/fake_stores.h"
#include "tests/support/fault_env.h"

namespace fenwary::cache {
namespace {

using gateway::ClientDetails;
using namespace std::chrono_literals;

// Builds a record that passes the catalogue's key checks, since checksum, file location and
// download path are all non-empty. Its timestamps are fixed, so records built the same way compare
// equal after a round trip.
PackageDetails Pkg(std::string loc, std::string status = "Downloaded", std::string checksum = "c1") {
  PackageDetails p;
  p.Checksum = std::move(checksum);
  p.HashAlgorithm = "MD5";
  p.FileLocation = std::move(loc);
  p.Status = std::move(status);
  p.DownloadPath = "/dl";
  p.DownloadTimeStampUTC = Time::FromCivil(2025, 1, 1, 10, 0, 0);
  p.LastAccessedTimeStampUTC = Time::FromCivil(2025, 1, 1, 10, 0, 0);
  return p;
}

// Keeps list order, so comparing its result to a vector also checks the order the catalogue
// returned.
std::vector<std::string> Locations(const PackageList& l) {
  std::vector<std::string> out;
  for (const auto& p : l) out.push_back(p.FileLocation);
  return out;
}

// Local database stand-in: holds rows in memory, can fail or throw.
class FakeGatewayDb final : public testsupport::StubGatewayDb {
 public:
  std::mutex mu;
  // An incremental pass rebuilds this from a std::map, so it ends up sorted. A whole pass stores
  // the changed vector exactly as given.
  std::vector<PackageDetails> rows;  // guarded by mu; ascending location
  int passes = 0;                    // guarded by mu
  int fullPasses = 0;                // guarded by mu
  size_t lastChanged = 0, lastRemoved = 0;  // guarded by mu
  int throwOnPasses = 0;             // guarded by mu: passes that throw
  // Each successful pass increments this and returns it; the catalogue passes it back as the base
  // of its next incremental pass.
  uint64_t generation = 0;           // guarded by mu
  // When set, every read returns this error instead of the rows.
  Error readErr;

  int Passes() {
    std::lock_guard<std::mutex> l(mu);
    return passes;
  }

  // With no base generation, the pass replaces every row and counts as whole. With a base, the
  // base must equal the current generation or StaleGeneration is returned and nothing changes. On
  // a match, removals are applied before changes, so a location that is both removed and changed
  // stays present. The pass counter rises before the throw check, so a throwing pass still counts
  // in Passes().
  Result<uint64_t> SyncPackageRecords(const std::vector<PackageDetails>& changed,
                                      const std::vector<std::string>& removed,
                                      std::optional<uint64_t> base) override {
    std::lock_guard<std::mutex> l(mu);
    ++passes;
    if (throwOnPasses > 0) {
      --throwOnPasses;
      throw std::runtime_error("disk on fire");
    }
    if (!base) {
      ++fullPasses;
      rows = changed;
      return ++generation;
    }
    if (*base != generation) return dal::StaleGeneration();
    lastChanged = changed.size();
    lastRemoved = removed.size();
    std::map<std::string, PackageDetails> m;
    for (auto& r : rows) m[r.FileLocation] = r;
    for (auto& loc : removed) m.erase(loc);
    for (auto& r : changed) m[r.FileLocation] = r;
    rows.clear();
    for (auto& [k, v] : m) rows.push_back(v);
    return ++generation;
  }
  // The plain whole-table write goes through the whole-pass branch, so it also counts in
  // fullPasses and advances the generation.
  Error AddAllPackageRecords(const std::vector<PackageDetails>& r, const Transaction&) override {
    return SyncPackageRecords(r, {}, std::nullopt).error();
  }
  Result<std::vector<PackageDetails>> GetAllPackageRecords(const Transaction&) override {
    std::lock_guard<std::mutex> l(mu);
    if (readErr) return readErr;
    return rows;
  }
  uint64_t PackageGeneration() override {
    std::lock_guard<std::mutex> l(mu);
    return generation;
  }
};

// Each test gets a fresh log, a fresh fake database and a catalogue built on a default config, so
// no state carries between tests.
class CacheDbTest : public ::testing::Test {
 protected:
  std::shared_ptr<testsupport::CaptureLog> log = std::make_shared<testsupport::CaptureLog>();
  std::shared_ptr<FakeGatewayDb> db = std::make_shared<FakeGatewayDb>();
  CacheDbPtr cache = NewCacheDb(log, std::make_shared<model::Config>(), db);
};

// Add on an existing location replaces the record, and Update on a missing location creates it, so
// both act as upserts.
TEST_F(CacheDbTest, AddReplacesAndUpdateCreates) {
  ASSERT_FALSE(cache->AddPackageRecord(Pkg("/dl/a", "Downloading"), {}));
  ASSERT_FALSE(cache->AddPackageRecord(Pkg("/dl/a", "Downloaded"), {}));
  ASSERT_FALSE(cache->UpdatePackageRecord(Pkg("/dl/b", "Blacklisted"), {}));
  auto a = cache->GetPackageRecord("/dl/a", {});
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->Status, "Downloaded");
  auto b = cache->GetPackageRecord("/dl/b", {});
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->Status, "Blacklisted");
  // The returned record is the caller's copy.
  a->Status = "changed";
  EXPECT_EQ(cache->GetPackageRecord("/dl/a", {})->Status, "Downloaded");
}

// Each of the three key fields is cleared in turn. Add and Update must both refuse the record with
// a prefixed message, and the catalogue must still accept the next valid write.
TEST_F(CacheDbTest, RefusesEmptyKeysAndStaysWritable) {
  struct Case {
    const char* name;
    void (*clear)(PackageDetails&);
  };
  const Case cases[] = {
      {"FileLocation", [](PackageDetails& p) { p.FileLocation.clear(); }},
      {"Checksum", [](PackageDetails& p) { p.Checksum.clear(); }},
      {"DownloadPath", [](PackageDetails& p) { p.DownloadPath.clear(); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    PackageDetails bad = Pkg("/dl/bad");
    c.clear(bad);
    Error add = cache->AddPackageRecord(bad, {});
    Error upd = cache->UpdatePackageRecord(bad, {});
    ASSERT_TRUE(add) << c.name;
    ASSERT_TRUE(upd) << c.name;
    // rfind with position 0 returns 0 only when the text starts with the prefix.
    EXPECT_EQ(add.Text().rfind("Failed to save package: {", 0), 0u) << add.Text();
    EXPECT_NE(add.Text().find(". Error "), std::string::npos) << add.Text();
    EXPECT_EQ(upd.Text().rfind("Failed to update package: {", 0), 0u) << upd.Text();
    // The writer lock was released: the next write goes through.
    ASSERT_FALSE(cache->AddPackageRecord(Pkg("/dl/ok" + std::to_string(n++)), {})) << c.name;
  }
  // The loop ran three times with n = 0, 1, 2, so only /dl/ok0 to /dl/ok2 were stored and none of
  // the refused records.
  EXPECT_EQ(cache->GetAllHostedPackages()->size(), 3u);
  EXPECT_FALSE(cache->GetPackageRecord("/dl/bad", {}).ok());
}

TEST_F(CacheDbTest, LookupIsExactAndCaseSensitive) {
  ASSERT_FALSE(cache->AddPackageRecord(Pkg("/dl/MD5/c1/Pkg.dmg"), {}));
  // The misses are a lower-cased directory, a lower-cased file name, a cut extension and a bare
  // parent directory; each gets the not-found error with the asked-for location in its text.
  for (const std::string miss : {"/dl/md5/c1/Pkg.dmg", "/dl/MD5/c1/pkg.dmg", "/dl/MD5/c1/Pkg.dm", "/dl/MD5/c1"}) {
    auto r = cache->GetPackageRecord(miss, {});
    ASSERT_FALSE(r.ok()) << miss;
    EXPECT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "Package not found in db, file location : " + miss);
  }
  EXPECT_TRUE(cache->GetPackageRecord("/dl/MD5/c1/Pkg.dmg", {}).ok());
}

// The first delete succeeds. A second delete of the now-missing location fails, and its message
// starts with the record's checksum and then its algorithm.
TEST_F(CacheDbTest, DeleteRemovesOrReportsMissing) {
  ASSERT_FALSE(cache->AddPackageRecord(Pkg("/dl/a"), {}));
  EXPECT_FALSE(cache->DeletePackageRecord(Pkg("/dl/a"), {}));
  EXPECT_FALSE(cache->GetPackageRecord("/dl/a", {}).ok());
  Error err = cache->DeletePackageRecord(Pkg("/dl/a"), {});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("Failed to delete package: {c1 MD5", 0), 0u) << err.Text();
  EXPECT_FALSE(cache->AddPackageRecord(Pkg("/dl/a"), {}));  // still writable
}

// The hosted list takes only the exact status "Downloaded", so "downloaded" is left out. It is
// ordered by raw bytes: "/dl/B" precedes "/dl/a" because 'B' is 0x42 and 'a' is 0x61, and
// "/dl/a/x" precedes "/dl/a0" because '/' is 0x2F and '0' is 0x30.
TEST_F(CacheDbTest, ListsFilterByStatusInByteOrder) {
  for (const char* loc : {"/dl/b", "/dl/a/x", "/dl/a", "/dl/B", "/dl/a0"}) {
    ASSERT_FALSE(cache->AddPackageRecord(Pkg(loc), {}));
  }
  ASSERT_FALSE(cache->AddPackageRecord(Pkg("/dl/c", "Blacklisted"), {}));
  ASSERT_FALSE(cache->AddPackageRecord(Pkg("/dl/0", "Blacklisted"), {}));
  ASSERT_FALSE(cache->AddPackageRecord(Pkg("/dl/d", "downloaded"), {}));  // case matters
  auto hosted = cache->GetAllHostedPackages();
  ASSERT_TRUE(hosted.ok());
  EXPECT_EQ(Locations(hosted.value()),
            (std::vector<std::string>{"/dl/B", "/dl/a", "/dl/a/x", "/dl/a0", "/dl/b"}));
  EXPECT_EQ(Locations(cache->GetAllBlacklistedPackages().value()),
            (std::vector<std::string>{"/dl/0", "/dl/c"}));
}

// The cutoff is 10:00:00.1. Only a Downloading record with a download time before it is stale. The
// record at 10:00:00.9 in the same second is left out, and the 2020 record is left out by its
// Downloaded status despite its age.
TEST_F(CacheDbTest, StaleDownloadsCompareWholeSeconds) {
  const Time before = Time::FromCivil(2025, 1, 1, 10, 0, 0, 100000000);
  auto at = [](std::string loc, std::string status, Time t) {
    PackageDetails p = Pkg(std::move(loc), std::move(status));
    p.DownloadTimeStampUTC = t;
    return p;
  };
  ASSERT_FALSE(cache->AddPackageRecord(at("/dl/same-second", "Downloading", Time::FromCivil(2025, 1, 1, 10, 0, 0, 900000000)), {}));
  ASSERT_FALSE(cache->AddPackageRecord(at("/dl/earlier", "Downloading", Time::FromCivil(2025, 1, 1, 9, 59, 59, 999999999)), {}));
  ASSERT_FALSE(cache->AddPackageRecord(at("/dl/done", "Downloaded", Time::FromCivil(2020, 1, 1, 0, 0, 0)), {}));
  EXPECT_EQ(Locations(cache->GetStaleDownloadingPackages(before).value()),
            std::vector<std::string>{"/dl/earlier"});
}

// Old packages are records last accessed before the cutoff, ordered oldest access first rather
// than by location. A Downloading record is included, while the two records that are Deleted with
// status DoesNotExists or Blacklisted are not. The same-second record at 10:00:00.9 is excluded
// just as in the stale-download test.
TEST_F(CacheDbTest, OldPackagesLimitsOrderAndWholeSeconds) {
  auto at = [](std::string loc, Time t, std::string status = "Downloaded", bool deleted = false) {
    PackageDetails p = Pkg(std::move(loc), std::move(status));
    p.LastAccessedTimeStampUTC = t;
    p.Deleted = deleted;
    return p;
  };
  const Time before = Time::FromCivil(2025, 1, 1, 10, 0, 0, 100000000);
  ASSERT_FALSE(cache->AddPackageRecord(at("/dl/a-same-second", Time::FromCivil(2025, 1, 1, 10, 0, 0, 900000000)), {}));
  ASSERT_FALSE(cache->AddPackageRecord(at("/dl/b-just-before", Time::FromCivil(2025, 1, 1, 9, 59, 59, 999000000)), {}));
  ASSERT_FALSE(cache->AddPackageRecord(at("/dl/z-oldest", Time::FromCivil(2024, 6, 1, 0, 0, 0), "Downloading"), {}));
  ASSERT_FALSE(cache->AddPackageRecord(at("/dl/c-middle", Time::FromCivil(2024, 12, 1, 0, 0, 0)), {}));
  ASSERT_FALSE(cache->AddPackageRecord(at("/dl/d-deleted", Time::FromCivil(2020, 1, 1, 0, 0, 0), "DoesNotExists", true), {}));
  ASSERT_FALSE(cache->AddPackageRecord(at("/dl/e-blacklisted", Time::FromCivil(2020, 1, 1, 0, 0, 0), "Blacklisted", true), {}));

  struct Case {
    int64_t limit;
    std::vector<std::string> want;
  };
  const std::vector<std::string> all{"/dl/z-oldest", "/dl/c-middle", "/dl/b-just-before"};
  // A limit of -1 returns every match and a positive limit caps the count, with 100 simply
  // returning all three. Zero and -2 return an empty list.
  for (const Case& c : {Case{-1, all}, Case{1, {"/dl/z-oldest"}}, Case{2, {"/dl/z-oldest", "/dl/c-middle"}},
                        Case{100, all}, Case{0, {}}, Case{-2, {}}}) {
    auto got = cache->GetAllOldPackages(c.limit, before);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(Locations(got.value()), c.want) << "limit " << c.limit;
  }
}

// Checksum lookups return records in location order. An empty algorithm matches records of any
// algorithm, and the checksum itself is matched regardless of letter case.
TEST_F(CacheDbTest, ChecksumIndexFollowsReplaceAndDelete) {
  ASSERT_FALSE(cache->AddPackageRecord(Pkg("/dl/MD5/c1/b", "Downloaded", "c1"), {}));
  ASSERT_FALSE(cache->AddPackageRecord(Pkg("/dl/MD5/c1/a", "Downloading", "c1"), {}));
  PackageDetails sha = Pkg("/dl/SHA1/c1/a", "Downloaded", "c1");
  sha.HashAlgorithm = "SHA1";
  ASSERT_FALSE(cache->AddPackageRecord(sha, {}));
  ASSERT_FALSE(cache->AddPackageRecord(Pkg("/dl/MD5/c2/a", "Downloaded", "c2"), {}));

  EXPECT_EQ(Locations(cache->GetPackageRecordsByChecksum("c1", "MD5").value()),
            (std::vector<std::string>{"/dl/MD5/c1/a", "/dl/MD5/c1/b"}));
  EXPECT_EQ(Locations(cache->GetPackageRecordsByChecksum("c1", "").value()),
            (std::vector<std::string>{"/dl/MD5/c1/a", "/dl/MD5/c1/b", "/dl/SHA1/c1/a"}));
  // One digest in either case is one package.
  EXPECT_EQ(Locations(cache->GetPackageRecordsByChecksum("C1", "MD5").value()),
            (std::vector<std::string>{"/dl/MD5/c1/a", "/dl/MD5/c1/b"}));

  // Replacing a record under a new checksum moves it in the index.
  ASSERT_FALSE(cache->UpdatePackageRecord(Pkg("/dl/MD5/c1/b", "Downloaded", "c2"), {}));
  // Deleting /dl/MD5/c1/a leaves no c1/MD5 records, because /dl/MD5/c1/b moved to c2 with the
  // update above.
  ASSERT_FALSE(cache->DeletePackageRecord(Pkg("/dl/MD5/c1/a"), {}));
  EXPECT_TRUE(cache->GetPackageRecordsByChecksum("c1", "MD5")->empty());
  EXPECT_EQ(Locations(cache->GetPackageRecordsByChecksum("c2", "MD5").value()),
            (std::vector<std::string>{"/dl/MD5/c1/b", "/dl/MD5/c2/a"}));
}

// Read returns a snapshot fixed at the last commit. Write opens a transaction that holds the
// writer lock until Commit. While the write is open, a new reader still sees only /dl/a (count 1).
// After the commit, the old snapshot is unchanged and fresh reads see the delete and the insert.
TEST(PackageStore, SnapshotIgnoresLaterCommitsAndNeverWaitsForWriter) {
  PackageStore store;
  {
    auto w = store.Write();
    ASSERT_FALSE(w->Insert(Pkg("/dl/a")));
    w->Commit();
  }
  auto snap = store.Read();
  auto w = store.Write();  // writer lock held from here
  ASSERT_FALSE(w->Insert(Pkg("/dl/b")));
  ASSERT_FALSE(w->Delete(Pkg("/dl/a")));
  // A reader on another thread is not held up by the open write transaction.
  auto reader = std::async(std::launch::async, [&] { return store.Read().Count(); });
  // The bounded wait makes a reader that blocks on the writer fail the test instead of hanging it.
  ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(reader.get(), 1u);
  w->Commit();
  EXPECT_NE(snap.Get("/dl/a"), nullptr);
  EXPECT_EQ(snap.Get("/dl/b"), nullptr);
  EXPECT_EQ(store.Read().Get("/dl/a"), nullptr);
  EXPECT_NE(store.Read().Get("/dl/b"), nullptr);
}

// Each transaction inserts an x and a y, and every third one also deletes both. Every committed
// state therefore holds an even count, and a scan seeing an odd count would have seen half a
// transaction. Each scan must also be strictly ascending and agree with Count.
TEST(PackageStore, ConcurrentScansSeeWholeTransactions) {
  PackageStore store;
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      auto w = store.Write();
      (void)w->Insert(Pkg("/dl/x" + std::to_string(i)));
      (void)w->Insert(Pkg("/dl/y" + std::to_string(i)));
      if (i % 3 == 0) {
        (void)w->Delete(Pkg("/dl/x" + std::to_string(i)));
        (void)w->Delete(Pkg("/dl/y" + std::to_string(i)));
      }
      w->Commit();
    }
    stop = true;
  });
  int scans = 0;
  // The scans == 0 condition forces at least one scan even if the writer finishes before the first
  // read.
  while (!stop || scans == 0) {
    auto snap = store.Read();
    size_t seen = 0;
    std::string prev;
    snap.Scan([&](const PackageDetails& r) {
      // prev starts empty, which is smaller than any location, so the first record always passes.
      EXPECT_LT(prev, r.FileLocation);
      prev = r.FileLocation;
      ++seen;
      return true;
    });
    ASSERT_EQ(seen, snap.Count());
    ASSERT_EQ(seen % 2, 0u) << "a scan saw half a transaction";
    ++scans;
  }
  writer.join();
}

// A snapshot held across many commits keeps every later list alive; letting
// it go frees the whole chain without one stack frame per commit, whichever
// thread lets go.
TEST(PackageStore, OldSnapshotHeldAcrossManyCommitsIsFreedWithoutRecursion) {
  PackageStore store;
  auto old = std::make_unique<PackageStore::ReadTxn>(store.Read());
  // Keys cycle over four locations, so after 200000 commits the store holds exactly four records.
  for (int i = 0; i < 200000; ++i) {
    auto w = store.Write();
    (void)w->Insert(Pkg("/dl/p" + std::to_string(i % 4)));
    w->Commit();
  }
  // The snapshot is released on a fresh thread with a default stack, so the release runs on a
  // stack other than the test's own.
  std::thread([&] { old.reset(); }).join();
  EXPECT_EQ(store.Read().Count(), 4u);
}

// Loading overwrites the in-memory /dl/a with the stored Downloaded row. The row without a
// download path is refused, logged and skipped. The count in the log includes all three rows read,
// the refused one among them.
TEST_F(CacheDbTest, ReadFromLocalDBLoadsAndSkipsRefusedRecords) {
  PackageDetails noPath = Pkg("/dl/nopath");
  noPath.DownloadPath.clear();
  db->rows = {Pkg("/dl/a", "Downloaded"), noPath, Pkg("/dl/b", "Blacklisted")};
  ASSERT_FALSE(cache->AddPackageRecord(Pkg("/dl/a", "Downloading"), {}));
  ASSERT_FALSE(cache->ReadFromLocalDB());
  EXPECT_EQ(cache->GetPackageRecord("/dl/a", {})->Status, "Downloaded");  // stored version wins
  EXPECT_TRUE(cache->GetPackageRecord("/dl/b", {}).ok());
  EXPECT_FALSE(cache->GetPackageRecord("/dl/nopath", {}).ok());
  EXPECT_TRUE(log->Has("FailedTOAddRecord Failed to save in-memory packaages with error Failed to save package: "));
  EXPECT_TRUE(log->Has("Number of packages found in SQLITE DB is: 3"));

  // Rows out of order and twice at one location: the later row wins.
  auto unsorted = std::make_shared<FakeGatewayDb>();
  // The rows are unsorted and /dl/m appears twice, and the later Blacklisted row replaces the
  // earlier one. The hosted list then holds only /dl/a and /dl/z.
  unsorted->rows = {Pkg("/dl/z"), Pkg("/dl/m", "Downloading"), Pkg("/dl/a"), Pkg("/dl/m", "Blacklisted")};
  // A null log is accepted by NewCacheDb.
  CacheDbPtr fresh = NewCacheDb(nullptr, std::make_shared<model::Config>(), unsorted);
  ASSERT_FALSE(fresh->ReadFromLocalDB());
  EXPECT_EQ(fresh->GetPackageRecord("/dl/m", {})->Status, "Blacklisted");
  EXPECT_EQ(Locations(fresh->GetAllHostedPackages().value()), (std::vector<std::string>{"/dl/a", "/dl/z"}));

  // A read failure is returned wrapped in a message carrying the database's error text.
  db->readErr = Error::New("boom");
  Error err = cache->ReadFromLocalDB();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "Failed to locd packaages from local-db with error boom");
}

// With a one-second interval, the first pass throws. The loop logs the exception and keeps
// running, and the next pass writes the catalogue. Records marked Deleted are written back like
// any other.
TEST(CacheDbLoop, PassesRunEachIntervalSurviveCrashesAndStopOnCancel) {
  auto log = std::make_shared<testsupport::CaptureLog>();
  auto db = std::make_shared<FakeGatewayDb>();
  db->throwOnPasses = 1;
  auto cfg = std::make_shared<model::Config>();
  cfg->DBSyncTimeInSeconds = 1;
  CacheDbPtr cache = NewCacheDb(log, cfg, db);
  ASSERT_FALSE(cache->AddPackageRecord(Pkg("/dl/a"), {}));
  PackageDetails gone = Pkg("/dl/gone", "DoesNotExists");
  gone.Deleted = true;
  ASSERT_FALSE(cache->AddPackageRecord(gone, {}));

  CancelToken stop = CancelToken::Root();
  std::thread loop([&] { cache->WriteToLocalDB(stop); });
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (db->Passes() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  stop.Cancel();
  loop.join();
  ASSERT_GE(db->Passes(), 2);
  EXPECT_TRUE(log->Has("FailedToWriteToSQLITE panic in writeToLocalDB, failed with error: disk on fire"));
  EXPECT_TRUE(log->Has("================= MEMORY TO SQLITE SYNC DONE ================="));
  std::lock_guard<std::mutex> l(db->mu);
  EXPECT_EQ(Locations(db->rows), (std::vector<std::string>{"/dl/a", "/dl/gone"}));  // Deleted ones too
}

// The first pass has no base, so it is whole. The second sends only b and d as changed and c as
// removed. The generation is then bumped behind the catalogue's back, so the next incremental pass
// gets StaleGeneration. The catalogue then falls back to a whole pass, counted as the second full
// pass, which writes all four records.
TEST_F(CacheDbTest, LaterPassesWriteOnlyChangesAndFallBackWhenStale) {
  for (const char* loc : {"/dl/a", "/dl/b", "/dl/c"}) ASSERT_FALSE(cache->AddPackageRecord(Pkg(loc), {}));
  ASSERT_FALSE(cache->WriteBackOnce());
  ASSERT_FALSE(cache->UpdatePackageRecord(Pkg("/dl/b", "Blacklisted"), {}));
  ASSERT_FALSE(cache->DeletePackageRecord(Pkg("/dl/c"), {}));
  ASSERT_FALSE(cache->AddPackageRecord(Pkg("/dl/d"), {}));
  ASSERT_FALSE(cache->WriteBackOnce());
  {
    std::lock_guard<std::mutex> l(db->mu);
    EXPECT_EQ(db->fullPasses, 1);
    EXPECT_EQ(db->lastChanged, 2u);  // b replaced, d added
    EXPECT_EQ(db->lastRemoved, 1u);  // c
    EXPECT_EQ(Locations(db->rows), (std::vector<std::string>{"/dl/a", "/dl/b", "/dl/d"}));
    EXPECT_EQ(db->rows[1].Status, "Blacklisted");
    ++db->generation;  // someone else rewrote the table
  }
  ASSERT_FALSE(cache->AddPackageRecord(Pkg("/dl/e"), {}));
  ASSERT_FALSE(cache->WriteBackOnce());
  std::lock_guard<std::mutex> l(db->mu);
  EXPECT_EQ(db->fullPasses, 2);
  EXPECT_EQ(Locations(db->rows), (std::vector<std::string>{"/dl/a", "/dl/b", "/dl/d", "/dl/e"}));
}

// The rows were set directly and the generation is still 0. A load that accepted every row lets
// the first pass be incremental with base 0, sending only /dl/c. A mismatched base would have
// forced a whole pass.
TEST_F(CacheDbTest, FirstPassAfterAnExactLoadWritesOnlyChanges) {
  db->rows = {Pkg("/dl/a"), Pkg("/dl/b")};
  ASSERT_FALSE(cache->ReadFromLocalDB());
  ASSERT_FALSE(cache->AddPackageRecord(Pkg("/dl/c"), {}));
  ASSERT_FALSE(cache->WriteBackOnce());
  {
    std::lock_guard<std::mutex> l(db->mu);
    EXPECT_EQ(db->fullPasses, 0);
    EXPECT_EQ(db->lastChanged, 1u);
    EXPECT_EQ(Locations(db->rows), (std::vector<std::string>{"/dl/a", "/dl/b", "/dl/c"}));
  }
  // A load that refused a row cannot stand for the table: the next pass is whole.
  PackageDetails noPath = Pkg("/dl/nopath");
  noPath.DownloadPath.clear();
  auto db2 = std::make_shared<FakeGatewayDb>();
  db2->rows = {Pkg("/dl/a"), noPath};
  CacheDbPtr c2 = NewCacheDb(nullptr, std::make_shared<model::Config>(), db2);
  ASSERT_FALSE(c2->ReadFromLocalDB());
  ASSERT_FALSE(c2->WriteBackOnce());
  std::lock_guard<std::mutex> l(db2->mu);
  EXPECT_EQ(db2->fullPasses, 1);
  EXPECT_EQ(Locations(db2->rows), std::vector<std::string>{"/dl/a"});
}

// A local database that offers only the plain operations.
class PlainGatewayDb final : public testsupport::StubGatewayDb {
 public:
  int addAlls = 0;
  std::vector<PackageDetails> rows;
  Error AddAllPackageRecords(const std::vector<PackageDetails>& r, const Transaction&) override {
    ++addAlls;
    rows = r;
    return {};
  }
  Result<std::vector<PackageDetails>> GetAllPackageRecords(const Transaction&) override { return rows; }
};

// Both passes call AddAllPackageRecords with every record, even when nothing changed in between.
TEST(CacheDbLoop, PlainLocalDatabaseGetsWholePasses) {
  auto plain = std::make_shared<PlainGatewayDb>();
  plain->rows = {Pkg("/dl/a")};
  CacheDbPtr c = NewCacheDb(nullptr, std::make_shared<model::Config>(), plain);
  ASSERT_FALSE(c->ReadFromLocalDB());
  ASSERT_FALSE(c->AddPackageRecord(Pkg("/dl/b"), {}));
  ASSERT_FALSE(c->WriteBackOnce());
  ASSERT_FALSE(c->WriteBackOnce());
  EXPECT_EQ(plain->addAlls, 2);
  EXPECT_EQ(Locations(plain->rows), (std::vector<std::string>{"/dl/a", "/dl/b"}));
}

// A non-positive interval makes the loop wait 60 seconds on the injected clock before its first
// pass, instead of running at once. Cancelling while it waits for the next interval ends the loop
// without another pass.
TEST(CacheDbLoop, NonPositiveIntervalWaitsAndStillStops) {
  auto db = std::make_shared<FakeGatewayDb>();
  auto cfg = std::make_shared<model::Config>();
  cfg->DBSyncTimeInSeconds = -5;
  auto clock = std::make_shared<testsupport::FaultEnv>();
  clock->UseManualClock(Time::FromUnix(1700000000));
  CacheDbPtr cache = NewCacheDb(nullptr, cfg, db, clock);
  CancelToken stop = CancelToken::Root();
  auto loop = std::async(std::launch::async, [&] { cache->WriteToLocalDB(stop); });
  // Returns once the loop is blocked in a sleep on the manual clock, so the recorded sleeps can be
  // checked.
  ASSERT_TRUE(clock->AwaitSleepers(1));
  EXPECT_EQ(db->Passes(), 0);
  EXPECT_EQ(clock->Sleeps(), std::vector<Duration>{60s});
  clock->Advance(60s);
  // Polls for up to about ten seconds, letting the loop thread run the pass that the clock advance
  // released.
  for (int i = 0; i < 2000 && db->Passes() == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(db->Passes(), 1);
  stop.Cancel();
  ASSERT_EQ(loop.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(db->Passes(), 1);
}

// Eight threads race on the first call, and all must receive the same instance. Calling Init on it
// twice returns no error both times.
TEST(GetCacheDb, OneInstanceForConcurrentFirstCalls) {
  std::vector<std::future<CacheDbPtr>> calls;
  for (int i = 0; i < 8; ++i) calls.push_back(std::async(std::launch::async, [] { return GetCacheDb(); }));
  CacheDbPtr first = calls[0].get();
  ASSERT_NE(first, nullptr);
  for (size_t i = 1; i < calls.size(); ++i) EXPECT_EQ(calls[i].get(), first);
  EXPECT_FALSE(first->Init());
  EXPECT_FALSE(first->Init());
}

// The catalogue written back to a real SQLite file and loaded into a fresh
// catalogue gives the same records, to the nanosecond.
TEST(CacheDbRoundTrip, WriteBackThenLoadThroughRealFile) {
  // The directory name includes the process id, so concurrent test processes use separate database
  // files.
  auto dir = std::filesystem::temp_directory_path() / ("cachedb-rt-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto cfg = std::make_shared<model::Config>();
  cfg->DownloadPath = "/dl";
  auto gdb = dal::NewGatewayDb(nullptr, sqlite::NewService({(dir / "gateway_db.db").string()}), cfg);
  ASSERT_FALSE(gdb->Init());

  CacheDbPtr first = NewCacheDb(nullptr, cfg, gdb);
  PackageDetails a = Pkg("/dl/MD5/c1/a.pkg");
  // The nanosecond timestamp, JSON headers, 1 << 30 (1073741824) byte size, 404 status, Deleted
  // flag and 300-character error message are all checked to come back unchanged after the round
  // trip.
  a.LastAccessedTimeStampUTC = Time::FromCivil(2025, 3, 4, 5, 6, 7, 123456789);
  a.Headers = R"({"Accept":["*/*"]})";
  a.FileSizeInBytes = 1 << 30;
  PackageDetails b = Pkg("/dl/MD5/c2/b.pkg", "Blacklisted", "c2");
  b.Deleted = true;
  b.HTTPStatus = 404;
  b.ErrorMessage = std::string(300, 'x');
  ASSERT_FALSE(first->AddPackageRecord(a, {}));
  ASSERT_FALSE(first->AddPackageRecord(b, {}));
  ASSERT_FALSE(first->WriteBackOnce());
  // This record is added after the pass, so a fresh catalogue loading the file must not see it
  // until a later pass writes it.
  ASSERT_FALSE(first->AddPackageRecord(Pkg("/dl/late"), {}));  // after the pass

  CacheDbPtr second = NewCacheDb(nullptr, cfg, gdb);
  ASSERT_FALSE(second->ReadFromLocalDB());
  EXPECT_EQ(second->GetPackageRecord(a.FileLocation, {}).value(), a);
  EXPECT_EQ(second->GetPackageRecord(b.FileLocation, {}).value(), b);
  EXPECT_FALSE(second->GetPackageRecord("/dl/late", {}).ok());

  // This pass adds only /dl/late, bringing the table to three rows.
  ASSERT_FALSE(first->WriteBackOnce());  // only what changed
  EXPECT_EQ(gdb->GetAllPackageRecords({})->size(), 3u);
  b.Status = "Downloaded";
  b.Deleted = false;
  ASSERT_FALSE(first->UpdatePackageRecord(b, {}));
  ASSERT_FALSE(first->DeletePackageRecord(a, {}));
  // After updating b and deleting a, this pass leaves two rows: /dl/late and the updated b, with a
  // removed.
  ASSERT_FALSE(first->WriteBackOnce());
  auto stored = gdb->GetAllPackageRecords({});
  ASSERT_TRUE(stored.ok());
  std::map<std::string, PackageDetails> byLoc;
  for (auto& r : stored.value()) byLoc[r.FileLocation] = r;
  EXPECT_EQ(byLoc.size(), 2u);
  EXPECT_EQ(byLoc.count(a.FileLocation), 0u);
  EXPECT_EQ(byLoc[b.FileLocation], b);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace fenwary::cache
