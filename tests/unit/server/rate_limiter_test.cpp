// Token buckets on an injected clock, and the limiter's reply.
#include <gtest/gtest.h>

#include <atomic>

#include "src/server/rate_limiter.h"

namespace fenwary::server {
namespace {

// One millisecond in the clock's nanosecond units: at 10 tokens a second, one token takes 100 *
// kMs to come back.
constexpr int64_t kMs = 1000000;

// The time lives behind a shared pointer, so the function returned by Fn still reads the value
// that later Advance calls change.
struct FakeClock {
  std::shared_ptr<std::atomic<int64_t>> now = std::make_shared<std::atomic<int64_t>>(0);
  MonoClock Fn() const {
    // The lambda captures the shared pointer by value, so it stays valid after it is handed to the
    // limiter.
    return [n = now] { return n->load(); };
  }
  void Advance(int64_t ns) { *now += ns; }
};

// With a rate of 10 the capacity is also 10. After the burst, 99 ms refills 0.99 of a token and is
// refused; at 100 ms one whole token is back, and only one request passes.
TEST(RateLimiterTest, BurstOfCapacityThenRefillAtRate) {
  FakeClock clock;
  RateLimiter rl(10, clock.Fn());
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(rl.Allow("1.2.3.4|/health")) << i;
  EXPECT_FALSE(rl.Allow("1.2.3.4|/health"));
  clock.Advance(99 * kMs);
  EXPECT_FALSE(rl.Allow("1.2.3.4|/health"));
  clock.Advance(1 * kMs);
  EXPECT_TRUE(rl.Allow("1.2.3.4|/health"));
  EXPECT_FALSE(rl.Allow("1.2.3.4|/health"));
  // A long pause refills up to the capacity, not beyond.
  clock.Advance(10000 * kMs);
  // 10 s would refill 100 tokens, but the bucket is capped at 10, so exactly 10 pass.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(rl.Allow("1.2.3.4|/health")) << i;
  EXPECT_FALSE(rl.Allow("1.2.3.4|/health"));
}

// The whole key string picks the bucket, so another address or another path on the same address
// starts with a full bucket of its own.
TEST(RateLimiterTest, KeysHaveTheirOwnBuckets) {
  FakeClock clock;
  RateLimiter rl(2, clock.Fn());
  EXPECT_TRUE(rl.Allow("a|/health"));
  EXPECT_TRUE(rl.Allow("a|/health"));
  EXPECT_FALSE(rl.Allow("a|/health"));
  EXPECT_TRUE(rl.Allow("b|/health"));
  EXPECT_TRUE(rl.Allow("a|/download/"));
}

// A rate of 0.5 still gets a capacity of one token, which takes 2000 ms to refill, so 1999 ms is
// one millisecond short.
TEST(RateLimiterTest, FractionalRateHasCapacityOne) {
  FakeClock clock;
  RateLimiter rl(0.5, clock.Fn());
  EXPECT_TRUE(rl.Allow("k"));
  EXPECT_FALSE(rl.Allow("k"));
  clock.Advance(1999 * kMs);
  EXPECT_FALSE(rl.Allow("k"));
  clock.Advance(1 * kMs);
  EXPECT_TRUE(rl.Allow("k"));
}

// A rate of zero or less passes every request and never creates a bucket, so the store stays
// empty.
TEST(RateLimiterTest, ZeroOrNegativeMeansNoLimit) {
  for (double m : {0.0, -3.0}) {
    FakeClock clock;
    RateLimiter rl(m, clock.Fn());
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(rl.Allow("k")) << m;
    EXPECT_EQ(rl.SizeForTest(), 0u);
  }
}

TEST(RateLimiterTest, SweepDropsOnlyRefilledBuckets) {
  FakeClock clock;
  RateLimiter rl(1, clock.Fn());
  EXPECT_TRUE(rl.Allow("old"));
  // The clock stands half a second before the sweep is due.
  clock.Advance(60000 * kMs - 500 * kMs);
  EXPECT_FALSE(rl.Allow("fresh") && rl.Allow("fresh"));  // "fresh" is now empty
  clock.Advance(500 * kMs);                               // sweep due
  // Allowing "other" passes the one-minute mark, so the sweep runs. "old" took its token 60 s ago
  // and is full, so it is dropped. "fresh" took its token 0.5 s ago and still needs another 0.5 s
  // to refill, so it stays.
  EXPECT_TRUE(rl.Allow("other"));
  // "old" had refilled long ago and is gone; "fresh" was still refilling.
  EXPECT_EQ(rl.SizeForTest(), 2u);
}

// The remote address carries a port and the forwarded header has a different address, so the test
// can check that both are echoed unchanged.
Request Req(std::string ip, std::string path) {
  Request r;
  r.Method = "GET";
  r.Path = std::move(path);
  r.RemoteAddr = ip + ":5555";
  r.Headers.Add("X-Forwarded-For", "10.0.0.9");
  return r;
}

// At rate 1 the second request is refused with 429 without calling the handler. Both replies carry
// the limit, with two decimals, the duration in seconds and both client addresses.
TEST(RateLimiterTest, LimitSetsHeadersAndRejectsWith429) {
  FakeClock clock;
  RateLimiter rl(1, clock.Fn());
  int calls = 0;
  Handler h = rl.Limit([&](ResponseWriter& w, const Request&) {
    ++calls;
    w.Write("ok");
  });
  ResponseWriter first, second;
  h(first, Req("127.0.0.1", "/health"));
  h(second, Req("127.0.0.1", "/health"));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(first.Status(), 200);
  EXPECT_EQ(second.Status(), 429);
  EXPECT_EQ(second.Body(), "You have reached maximum request limit.");
  EXPECT_EQ(second.Headers().Get("Content-Type"), "text/plain; charset=utf-8");
  for (ResponseWriter* w : {&first, &second}) {
    EXPECT_EQ(w->Headers().Get("X-Rate-Limit-Limit"), "1.00");
    EXPECT_EQ(w->Headers().Get("X-Rate-Limit-Duration"), "1");
    EXPECT_EQ(w->Headers().Get("X-Rate-Limit-Request-Forwarded-For"), "10.0.0.9");
    EXPECT_EQ(w->Headers().Get("X-Rate-Limit-Request-Remote-Addr"), "127.0.0.1:5555");
  }
}

TEST(RateLimiterTest, UnlimitedStillCarriesTheHeaders) {
  // This uses the limiter's own clock, which is never read because a zero rate never creates a
  // bucket.
  RateLimiter rl(0);
  Handler h = rl.Limit([](ResponseWriter& w, const Request&) { w.Write("ok"); });
  ResponseWriter w;
  h(w, Req("127.0.0.1", "/x"));
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Headers().Get("X-Rate-Limit-Limit"), "0.00");
}

// Each key is the address, a '|' and the path. Every path under /download/ collapses to
// "/download/". A path too long for kMaxKeyBytes is replaced by '#' and a digest that changes with
// both the path and the address.
TEST(RateLimiterTest, LimitKeys) {
  const std::string longPath = "/pkg/" + std::string(8192, 'x');
  struct Case {
    const char* name;
    std::string path;
    std::string want;  // "" when only the bound is checked
  };
  const std::vector<Case> cases = {
      {"download subtree shares one key", "/download/", "10.0.0.1|/download/"},
      {"varied download suffix", "/download/1", "10.0.0.1|/download/"},
      {"long download suffix", "/download/" + longPath, "10.0.0.1|/download/"},
      {"other paths keep theirs", "/health", "10.0.0.1|/health"},
      {"unknown path", "/a/b", "10.0.0.1|/a/b"},
      {"long path is digested", longPath, ""},
  };
  for (const auto& c : cases) {
    const std::string key = LimitKey("10.0.0.1", c.path);
    EXPECT_LE(key.size(), kMaxKeyBytes) << c.name;
    if (!c.want.empty()) {
      EXPECT_EQ(key, c.want) << c.name;
    }
  }
  const std::string a = LimitKey("10.0.0.1", longPath);
  // The digest form keeps the address readable before the '#'.
  EXPECT_TRUE(a.starts_with("10.0.0.1|#"));
  EXPECT_EQ(a, LimitKey("10.0.0.1", longPath));
  EXPECT_NE(a, LimitKey("10.0.0.1", longPath + "y"));
  EXPECT_NE(a, LimitKey("10.0.0.2", longPath));
}

// The three download paths share one key and so one token, so only the first passes; /health has
// its own bucket.
TEST(RateLimiterTest, DownloadVariantsShareTheBudget) {
  FakeClock clock;
  RateLimiter rl(1, clock.Fn());
  Handler h = rl.Limit([](ResponseWriter& w, const Request&) { w.Write("ok"); });
  std::vector<int> got;
  for (const char* p : {"/download/", "/download/x", "/download/y/z", "/health"}) {
    ResponseWriter w;
    h(w, Req("127.0.0.1", p));
    got.push_back(w.Status());
  }
  EXPECT_EQ(got, (std::vector<int>{200, 429, 429, 200}));
}

TEST(RateLimiterTest, StoreNeverHoldsMoreThanItsBound) {
  FakeClock clock;
  // The third argument caps the number of buckets at 64.
  RateLimiter rl(1, clock.Fn(), 64);
  // The 1000 keys are 1 ms apart, so no bucket refills: once the store holds 64, each new key must
  // evict an emptied bucket.
  for (int i = 0; i < 1000; ++i) {
    rl.Allow("k" + std::to_string(i));
    ASSERT_LE(rl.SizeForTest(), 64u) << i;
    clock.Advance(kMs);
  }
}

// At "x" the store holds 8 buckets. old0 to old3 have refilled, while each new bucket was emptied
// again just before. Room is made among the full buckets, so every new bucket survives and still
// refuses its client.
TEST(RateLimiterTest, FullStoreDropsRefilledBucketsFirstThenTheLeastRecentlyUsed) {
  FakeClock clock;
  // One token a second; a bucket refills one second after its take.
  RateLimiter rl(1, clock.Fn(), 8);
  for (int i = 0; i < 4; ++i) rl.Allow("old" + std::to_string(i));
  clock.Advance(2000 * kMs);  // the "old" buckets are full again
  for (int i = 0; i < 4; ++i) rl.Allow("new" + std::to_string(i));
  ASSERT_EQ(rl.SizeForTest(), 8u);
  // "old0" is touched last, but full: it goes, while the empty "new"
  // buckets stay (their clients are still refused).
  rl.Allow("old0");
  clock.Advance(2000 * kMs);
  for (int i = 0; i < 4; ++i) rl.Allow("new" + std::to_string(i));  // empty again
  rl.Allow("x");
  EXPECT_LE(rl.SizeForTest(), 8u);
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(rl.Allow("new" + std::to_string(i))) << i;

  // Nothing full: the least recently used bucket goes.
  FakeClock c2;
  // This clock never moves, so no bucket refills, and only least-recent use decides. After "a" is
  // touched again, the order from oldest is b, c, a, so "d" evicts "b".
  RateLimiter lru(1, c2.Fn(), 3);
  lru.Allow("a");
  lru.Allow("b");
  lru.Allow("c");
  lru.Allow("a");  // refused, and now the most recently used
  lru.Allow("d");  // drops "b"
  EXPECT_EQ(lru.SizeForTest(), 3u);
  EXPECT_FALSE(lru.Allow("a"));
  EXPECT_FALSE(lru.Allow("c"));
  EXPECT_TRUE(lru.Allow("b"));  // a fresh bucket
}

}  // namespace
}  // namespace fenwary::server
