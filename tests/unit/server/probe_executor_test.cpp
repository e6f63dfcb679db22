// The size-probe executor: bounded concurrency, one probe per URL, and a
// cancel that drops what waits.
#include "src/server/probe_executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>

#include "tests/unit/server/test_support.h"

namespace fenwary::server {
namespace {

using testing::Eventually;

// A probe held until released; counts the probes of each URL.
struct HeldProbe {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::map<std::string, int> calls;  // guarded by mu
  int running = 0;                   // guarded by mu
  int maxRunning = 0;                // guarded by mu

  ProbeExecutor::Probe Fn() {
    return [this](const std::string& url) -> Result<int64_t> {
      std::unique_lock<std::mutex> l(mu);
      ++calls[url];
      maxRunning = std::max(maxRunning, ++running);
      // The wait releases mu, so other probes can enter and raise `running` while this one is
      // held.
      cv.wait(l, [&] { return released; });
      --running;
      return static_cast<int64_t>(url.size());
    };
  }
  void Release() {
    std::lock_guard<std::mutex> l(mu);
    // released stays true, so probes that start later pass straight through.
    released = true;
    cv.notify_all();
  }
  int Running() {
    std::lock_guard<std::mutex> l(mu);
    return running;
  }
};

// 10 URLs, each submitted by 3 askers, with a limit of 4 running. At most 4 probes run, each URL
// is probed once, and all 30 callbacks get that URL's size.
TEST(ProbeExecutorTest, AtMostMaxRunningAndOneProbePerUrl) {
  HeldProbe probe;
  std::atomic<int> answered{0};
  std::mutex mu;
  std::map<std::string, std::vector<int64_t>> got;
  {
    ProbeExecutor ex(probe.Fn(), nullptr, 4);
    for (int i = 0; i < 10; ++i) {
      const std::string url = "http://u/" + std::to_string(i);
      for (int asker = 0; asker < 3; ++asker) {
        // The url is captured by value because each loop pass makes a new string.
        ex.Submit(url, [&, url](const Result<int64_t>& size) {
          std::lock_guard<std::mutex> l(mu);
          got[url].push_back(size.ok() ? size.value() : -1);
          ++answered;
        });
      }
    }
    ASSERT_TRUE(Eventually([&] { return probe.Running() == 4; }));
    EXPECT_EQ(ex.RunningForTest(), 4);
    probe.Release();
    // The block ends only after all 30 answers, so the executor is destroyed with nothing left to
    // answer.
    ASSERT_TRUE(Eventually([&] { return answered.load() == 30; }));
  }
  std::lock_guard<std::mutex> l(probe.mu);
  EXPECT_EQ(probe.maxRunning, 4);
  for (const auto& [url, n] : probe.calls) EXPECT_EQ(n, 1) << url;
  for (const auto& [url, sizes] : got) {
    EXPECT_EQ(sizes, std::vector<int64_t>(3, static_cast<int64_t>(url.size()))) << url;
  }
}

TEST(ProbeExecutorTest, CancelDropsWaitingProbesUncalledAndRunningOnesFinish) {
  HeldProbe probe;
  std::atomic<int> called{0};
  std::atomic<int> destroyed{0};
  struct Counted {
    std::atomic<int>* n = nullptr;
    ~Counted() {
      if (n) ++*n;
    }
  };
  // A limit of 1: the first URL runs and the other two wait.
  ProbeExecutor ex(probe.Fn(), nullptr, 1);
  for (int i = 0; i < 3; ++i) {
    // The token lives only inside its callback, so `destroyed` counts callbacks the executor has
    // dropped.
    auto token = std::make_shared<Counted>();
    token->n = &destroyed;
    ex.Submit("http://u/" + std::to_string(i), [&, token](const Result<int64_t>&) { ++called; });
  }
  ASSERT_TRUE(Eventually([&] { return probe.Running() == 1; }));
  ex.Cancel();
  EXPECT_EQ(destroyed.load(), 2);  // the two waiting ones
  // A submit after Cancel is never called.
  ex.Submit("http://u/late", [&](const Result<int64_t>&) { ++called; });
  probe.Release();
  ex.Join();
  EXPECT_EQ(called.load(), 1);  // only the probe that was running
}

TEST(ProbeExecutorTest, FullWaitingListFailsAtOnce) {
  HeldProbe probe;
  // One probe may run and one may wait, so a third is refused at once through its callback.
  ProbeExecutor ex(probe.Fn(), nullptr, 1, 1);
  ex.Submit("http://u/running", [](const Result<int64_t>&) {});
  ASSERT_TRUE(Eventually([&] { return probe.Running() == 1; }));
  ex.Submit("http://u/waiting", [](const Result<int64_t>&) {});
  std::string err;
  ex.Submit("http://u/refused", [&](const Result<int64_t>& r) { err = r.ok() ? "" : r.error().Text(); });
  EXPECT_EQ(err, "too many size probes waiting (1)");
  // Without this the running probe would never return.
  probe.Release();
}

}  // namespace
}  // namespace fenwary::server
