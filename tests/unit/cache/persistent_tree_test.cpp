/*
 * Checks a persistent ordered tree of shared KV items, sorted by key through ByKey, against
 * std::map as the model. Lookups, erasures and ranged walks take Probe, a three-way comparison of
 * an item against a target key. Items flattens one version through ForEach into key and value
 * pairs, so a tree and a map can be compared directly.
 */
#include "src/cache/persistent_tree.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>

namespace fenwary::cache {
namespace {

struct KV {
  int key;
  int val;
};
struct ByKey {
  bool operator()(const KV& a, const KV& b) const { return a.key < b.key; }
};
using Tree = PersistentTree<KV, ByKey>;
using Pairs = std::vector<std::pair<int, int>>;

// Gives -1 when the item's key is below k, 1 when above and 0 on a match; for k = 25, an item with
// key 30 yields 1.
auto Probe(int k) {
  return [k](const KV& x) { return x.key < k ? -1 : (x.key > k ? 1 : 0); };
}

std::vector<std::pair<int, int>> Items(const Tree& t) {
  std::vector<std::pair<int, int>> out;
  t.ForEach([&](const Tree::Item& i) {
    out.emplace_back(i->key, i->val);
    return true;
  });
  return out;
}

// Random inserts, replacements and erasures against std::map, keeping every
// tenth version to prove older versions never change.
TEST(PersistentTree, MatchesOrderedMapAndKeepsOldVersions) {
  std::mt19937 rng(7);
  Tree t;
  std::map<int, int> ref;
  std::vector<std::pair<Tree, std::map<int, int>>> kept;
  for (int step = 0; step < 20000; ++step) {
    int k = static_cast<int>(rng() % 3000);
    if (rng() % 3 == 0) {
      bool erased = false;
      // Erase and Insert return a new version, and assigning it to t leaves every copy stored in
      // kept on its own older root.
      t = t.Erase(Probe(k), &erased);
      EXPECT_EQ(erased, ref.erase(k) == 1);
    } else {
      bool replaced = false;
      t = t.Insert(std::make_shared<const KV>(KV{k, step}), &replaced);
      EXPECT_EQ(replaced, ref.count(k) == 1);
      ref[k] = step;
    }
    if (step % 2000 == 0) kept.emplace_back(t, ref);
  }
  ASSERT_EQ(t.size(), ref.size());
  EXPECT_EQ(Items(t), Pairs(ref.begin(), ref.end()));
  // With n keys, the height may not pass 1.45 times log2(n + 2); for n = 2000, log2(2002) is about
  // 10.97, so the limit is about 15.9 levels.
  EXPECT_LE(t.height(), 1.45 * std::log2(static_cast<double>(ref.size()) + 2));
  for (auto& [old, oldRef] : kept) {
    EXPECT_EQ(Items(old), Pairs(oldRef.begin(), oldRef.end()));
  }
  for (int k : {0, 1, 1500, 2999, 5000}) {
    const Tree::Item* f = t.Find(Probe(k));
    EXPECT_EQ(f != nullptr, ref.count(k) == 1) << k;
  }
}

TEST(PersistentTree, ForEachFromStartsAtLowerBoundAndStops) {
  Tree t;
  for (int k : {10, 20, 30, 40, 50}) t = t.Insert(std::make_shared<const KV>(KV{k, 0}));
  struct Case {
    int from;
    std::vector<int> want;
  };
  for (const Case& c : {Case{25, {30, 40}}, Case{30, {30, 40}}, Case{0, {10, 20}}, Case{55, {}}}) {
    std::vector<int> got;
    t.ForEachFrom(Probe(c.from), [&](const Tree::Item& i) {
      got.push_back(i->key);
      // The callback returns false once two keys are collected, which stops the walk. From 25, the
      // walk starts at 30, the first key not below the probe, so it yields 30 and 40; from 55 it
      // finds nothing.
      return got.size() < 2;
    });
    EXPECT_EQ(got, c.want) << c.from;
  }
}

}  // namespace
}  // namespace fenwary::cache
