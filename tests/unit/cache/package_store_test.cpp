/*
 * Tests PackageStore directly: its transactions, snapshots, checksum index, ChangedSince and
 * LoadSorted. Random operations run against a std::map reference while older snapshots are held,
 * and each snapshot must still match the reference state from when it was taken. Other tests check
 * tree height bounds, which records a generation mark reports as changed, and the shape of a bulk
 * sorted load.
 */
#include "src/cache/package_store.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>

namespace fenwary::cache {
namespace {

using gateway::PackageDetails;

// ServeCount carries a per-record value, so store contents can be compared as a map from location
// to value.
PackageDetails Rec(const std::string& loc, int v, const std::string& checksum = "c") {
  PackageDetails p;
  p.FileLocation = loc;
  p.Checksum = checksum;
  p.DownloadPath = "/dl";
  p.ServeCount = v;
  return p;
}

// Also checks that Scan visits locations in strictly ascending order and that its count matches
// Count.
std::map<std::string, int64_t> Contents(const PackageStore::ReadTxn& r) {
  std::map<std::string, int64_t> out;
  std::string prev;
  r.Scan([&](const PackageDetails& p) {
    EXPECT_LT(prev, p.FileLocation);
    prev = p.FileLocation;
    out[p.FileLocation] = p.ServeCount;
    return true;
  });
  EXPECT_EQ(out.size(), r.Count());
  return out;
}

// Random inserts, replacements, deletions and aborted transactions against
// std::map, holding older snapshots to prove they never change.
TEST(PackageStoreTree, MatchesOrderedMapAndKeepsOldSnapshots) {
  PackageStore store;
  std::mt19937 rng(7);
  std::map<std::string, int64_t> ref;
  std::vector<std::pair<PackageStore::ReadTxn, std::map<std::string, int64_t>>> kept;
  // Keys are drawn from 3000 locations, and about one step in three deletes. Delete must return an
  // error exactly when the reference lacks the key.
  for (int step = 0; step < 20000; ++step) {
    char key[16];
    std::snprintf(key, sizeof key, "/dl/%05u", static_cast<unsigned>(rng() % 3000));
    auto w = store.Write();
    if (rng() % 3 == 0) {
      Error err = w->Delete(Rec(key, 0));
      EXPECT_EQ(!err, ref.erase(key) == 1);
    } else {
      // Checksums change now and then, moving the record in the second index.
      ASSERT_FALSE(w->Insert(Rec(key, step, "c" + std::to_string(step % 5))));
      ref[key] = step;
    }
    // Every 50th step aborts, dropping both /dl/aborted and the step's own operation. A second
    // transaction confirms /dl/aborted is absent because Delete fails. A third replays the step
    // from the reference so store and map agree again.
    if (step % 50 == 0) {
      ASSERT_FALSE(w->Insert(Rec("/dl/aborted", 1)));  // never published
      w->Abort();
      auto again = store.Write();
      EXPECT_TRUE(again->Delete(Rec("/dl/aborted", 0)));  // the insert never happened
      again->Abort();
      // Replay the step that was dropped with the abort.
      auto redo = store.Write();
      if (ref.count(key)) {
        ASSERT_FALSE(redo->Insert(Rec(key, ref[key], "c" + std::to_string(ref[key] % 5))));
      } else {
        (void)redo->Delete(Rec(key, 0));
      }
      redo->Commit();
    } else {
      w->Commit();
    }
    if (step % 2000 == 0) kept.emplace_back(store.Read(), ref);
  }
  auto now = store.Read();
  EXPECT_EQ(Contents(now), ref);
  // Height must stay within 1.45 times log2(n + 2). For 3000 keys, that is about 1.45 × 11.55 ≈
  // 16.7.
  EXPECT_LE(PackageStore::Height(*now.version()), 1.45 * std::log2(static_cast<double>(ref.size()) + 2));
  for (auto& [snap, oldRef] : kept) EXPECT_EQ(Contents(snap), oldRef);
  // The checksum index agrees with the records.
  size_t indexed = 0;
  // Summing over the five checksums must give the record count, so each record is indexed once,
  // under its current checksum.
  for (int c = 0; c < 5; ++c) {
    now.ScanChecksum("c" + std::to_string(c), "", [&](const PackageDetails& p) {
      EXPECT_EQ(p.Checksum, "c" + std::to_string(c));
      ++indexed;
      return true;
    });
  }
  EXPECT_EQ(indexed, ref.size());
}

// After the mark, /b is replaced, /e is added and, in a later commit, /0 is added, and all three
// are listed in location order. Deleted /c is not listed, and untouched /a and /d are not either.
// Asking from the current generation lists nothing.
TEST(PackageStoreTree, ChangedSinceListsRecordsStoredAfterAGeneration) {
  PackageStore store;
  {
    auto w = store.Write();
    for (const char* k : {"/a", "/b", "/c", "/d"}) ASSERT_FALSE(w->Insert(Rec(k, 0)));
    w->Commit();
  }
  const uint64_t mark = store.Read().version()->gen;
  {
    auto w = store.Write();
    ASSERT_FALSE(w->Insert(Rec("/b", 1)));
    ASSERT_FALSE(w->Delete(Rec("/c", 0)));
    ASSERT_FALSE(w->Insert(Rec("/e", 0)));
    w->Commit();
  }
  {
    auto w = store.Write();
    ASSERT_FALSE(w->Insert(Rec("/0", 0)));
    w->Commit();
  }
  auto names = [](const std::vector<PackageStore::Record>& rs) {
    std::vector<std::string> out;
    for (auto r : rs) out.push_back(r->FileLocation);
    return out;
  };
  std::vector<PackageStore::Record> changed;
  auto now = store.Read();
  PackageStore::ChangedSince(*now.version(), mark, changed);
  EXPECT_EQ(names(changed), (std::vector<std::string>{"/0", "/b", "/e"}));
  changed.clear();
  PackageStore::ChangedSince(*now.version(), now.version()->gen, changed);
  EXPECT_TRUE(changed.empty());
}

// 1000 sorted records give a height of 10, the smallest possible, since a tree of height 9 holds
// at most 511 nodes. Alternating checksums give 500 records under "odd".
TEST(PackageStoreTree, LoadSortedBuildsBalancedIndexes) {
  PackageStore store;
  std::vector<PackageDetails> recs;
  for (int i = 0; i < 1000; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "/dl/%04d", i);
    recs.push_back(Rec(key, i, i % 2 ? "odd" : "even"));
  }
  auto w = store.Write();
  w->LoadSorted(std::move(recs));
  w->Commit();
  auto r = store.Read();
  EXPECT_EQ(r.Count(), 1000u);
  EXPECT_EQ(PackageStore::Height(*r.version()), 10);
  ASSERT_NE(r.Get("/dl/0777"), nullptr);
  EXPECT_EQ(r.Get("/dl/0777")->ServeCount, 777);
  int odd = 0;
  r.ScanChecksum("odd", "", [&](const PackageDetails&) { return ++odd, true; });
  EXPECT_EQ(odd, 500);
}

}  // namespace
}  // namespace fenwary::cache
