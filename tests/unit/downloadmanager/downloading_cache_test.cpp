/*
 * Checks the registry that groups download URLs by checksum: AddEntry creates an entry or appends
 * a new URL to it, RemoveEntry drops one URL and deletes the entry along with its last URL, and
 * GetEntry returns a shared pointer to the entry. Each added URL raises the entry's Wg count and
 * each removal lowers it. Participants share IsSuccess and Err under the entry's Locker. Log
 * assertions pin the exact DEBUG and INFO lines the registry writes.
 */
#include "src/cache/downloading_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/support/capture_log.h"
#include "tests/support/eventually.h"

namespace fenwary::cache {
namespace {

using namespace std::chrono_literals;
using Urls = std::vector<std::string>;

// Each test gets a fresh registry wired to its own capture log, so log checks see only that test's
// lines.
class RegistryTest : public ::testing::Test {
 protected:
  std::shared_ptr<testsupport::CaptureLog> log = std::make_shared<testsupport::CaptureLog>();
  DownloadingCachePtr reg = NewDownloadingCacheForTest(log);
};

TEST_F(RegistryTest, SameUrlIsRefusedAndChangesNothing) {
  ASSERT_FALSE(reg->AddEntry("c1", "http://a/x"));
  // AddEntry returns an Error that is false on success; repeating a checksum and URL pair is
  // refused and leaves the URL list and count as they were.
  Error err = reg->AddEntry("c1", "http://a/x");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "already exists");
  auto e = reg->GetEntry("c1");
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e.value()->Urls(), Urls{"http://a/x"});
  EXPECT_EQ(e.value()->Wg.Count(), 1);
  EXPECT_TRUE(log->Has("DEBUG c1 AddEntry: created new entry with checksum c1 url http://a/x "));
  EXPECT_TRUE(log->Has("DEBUG c1 AddEntry: not added, already exists, checksum c1 url http://a/x "));
}

TEST_F(RegistryTest, SecondUrlJoinsTheEntry) {
  ASSERT_FALSE(reg->AddEntry("c1", "u1"));
  ASSERT_FALSE(reg->AddEntry("c1", "u2"));
  auto e = reg->GetEntry("c1");
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e.value()->Urls(), (Urls{"u1", "u2"}));
  EXPECT_EQ(e.value()->Wg.Count(), 2);
  EXPECT_TRUE(e.value()->HasUrl("u2"));
  EXPECT_FALSE(e.value()->HasUrl("u3"));
  EXPECT_TRUE(log->Has("DEBUG c1 AddEntry: added url in existing list, checksum c1 url u2 "));
  EXPECT_TRUE(log->Has("DEBUG c1 GetEntry: checksum c1 entry &{Urls:[u1 u2] Wg:2}"));
}

TEST_F(RegistryTest, RemovalKeepsOrderAndDropsTheLastUrl) {
  for (auto u : {"u1", "u2", "u3"}) ASSERT_FALSE(reg->AddEntry("c1", u));
  auto held = reg->GetEntry("c1").value();

  ASSERT_FALSE(reg->RemoveEntry("c1", "u2"));
  EXPECT_EQ(held->Urls(), (Urls{"u1", "u3"}));
  EXPECT_EQ(held->Wg.Count(), 2);
  EXPECT_TRUE(log->Has("DEBUG c1 RemoveEntry: removed url from list checksum c1 updated urls [u1 u3]"));

  ASSERT_FALSE(reg->RemoveEntry("c1", "u1"));
  ASSERT_FALSE(reg->RemoveEntry("c1", "u3"));
  EXPECT_TRUE(log->Has("DEBUG c1 RemoveEntry: deleted checksum entry c1"));
  // Removing u1 and u3 brings the count from 2 to 0 and deletes the entry, yet the held pointer
  // stays readable.
  EXPECT_EQ(held->Wg.Count(), 0);

  auto gone = reg->GetEntry("c1");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().Text(), "not found");
  EXPECT_TRUE(log->Has("DEBUG c1 GetEntry: not found checksum c1"));
}

TEST_F(RegistryTest, NotFoundCasesChangeNothing) {
  Error err = reg->RemoveEntry("nope", "u");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "not found");
  EXPECT_TRUE(log->Has("DEBUG nope RemoveEntry: not found checksum nope"));

  ASSERT_FALSE(reg->AddEntry("c1", "u1"));
  // A known checksum with an unknown URL also fails, is logged at INFO rather than DEBUG, and
  // leaves the count at 1.
  err = reg->RemoveEntry("c1", "other");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "not found");
  EXPECT_TRUE(log->Has("INFO c1 RemoveEntry: not found checksum c1 url other"));
  auto e = reg->GetEntry("c1").value();
  EXPECT_EQ(e->Wg.Count(), 1);
  EXPECT_EQ(e->Urls(), Urls{"u1"});
}

TEST_F(RegistryTest, FreshEntryAfterRemovalWhileOldHolderStillReadsItsOwn) {
  ASSERT_FALSE(reg->AddEntry("c1", "u1"));
  auto old = reg->GetEntry("c1").value();
  {
    MutexLock l(old->Locker);
    old->IsSuccess = true;
  }
  // Removing the only URL deletes the entry, so the next AddEntry for the same checksum builds a
  // new object with its own state.
  ASSERT_FALSE(reg->RemoveEntry("c1", "u1"));

  ASSERT_FALSE(reg->AddEntry("c1", "u1"));
  auto fresh = reg->GetEntry("c1").value();
  EXPECT_NE(fresh.get(), old.get());
  {
    MutexLock l(fresh->Locker);
    EXPECT_FALSE(fresh->IsSuccess);
    EXPECT_FALSE(fresh->Err);
  }
  {
    MutexLock l(old->Locker);
    EXPECT_TRUE(old->IsSuccess);
  }
  EXPECT_FALSE(fresh->Ctx.Cancelled());
}

// The sharing protocol as the download manager runs it: attempts under the
// entry's lock, removal, then the wait for every participant.
TEST_F(RegistryTest, TwoUrlsTakeTurnsAndLeaveTogether) {
  struct Outcome {
    int attempts = 0;
    bool success = false;
  };
  std::atomic<int> joined{0};
  auto participant = [&](const std::string& url, bool attemptSucceeds, std::atomic<int>& inside,
                         std::atomic<int>& maxInside, Outcome& out) {
    ASSERT_FALSE(reg->AddEntry("c", url));
    ++joined;
    auto e = reg->GetEntry("c").value();
    // Each participant makes at most two attempts, and each attempt holds the entry's lock for its
    // whole duration.
    for (int i = 0; i < 2; ++i) {
      MutexLock l(e->Locker);
      // Once either participant has succeeded, the shared flag stops the other's retries.
      if (e->IsSuccess) break;
      // inside counts threads in the locked section, and maxInside records its peak, which stays 1
      // only if the lock serialises attempts.
      int now = ++inside;
      maxInside = std::max(maxInside.load(), now);
      std::this_thread::sleep_for(5ms);
      ++out.attempts;
      --inside;
      if (attemptSucceeds) {
        e->IsSuccess = true;
        break;
      }
      e->Err = Error::New("failed " + url);
      l.Unlock();
      std::this_thread::sleep_for(2ms);
    }
    ASSERT_FALSE(reg->RemoveEntry("c", url));
    // Waits until both participants have removed their URLs, so neither reads the outcome while
    // the other may still attempt.
    ASSERT_TRUE(e->Wg.WaitFor(5s));
    MutexLock l(e->Locker);
    out.success = e->IsSuccess;
  };

  std::atomic<int> inside{0}, maxInside{0};
  Outcome failing, good;
  // The failing URL joins first and holds the lock for its first attempt.
  ASSERT_FALSE(reg->AddEntry("c", "gate"));
  std::thread t1([&] { participant("bad", false, inside, maxInside, failing); });
  std::thread t2([&] { participant("good", true, inside, maxInside, good); });
  // The gate keeps the entry until both have joined, however late a thread starts.
  const bool bothJoined = testsupport::Eventually([&] { return joined.load() == 2; });
  // Without the gate, a participant finishing before the other joined would delete the entry, and
  // the latecomer would get a fresh one with its own success flag.
  ASSERT_FALSE(reg->RemoveEntry("c", "gate"));
  EXPECT_TRUE(bothJoined);
  t1.join();
  t2.join();

  EXPECT_EQ(maxInside.load(), 1);
  EXPECT_EQ(good.attempts, 1);
  // bad makes one attempt if good succeeds before its retry and two otherwise; either way it
  // reports the shared success.
  EXPECT_LE(failing.attempts, 2);
  EXPECT_TRUE(failing.success);
  EXPECT_TRUE(good.success);
  EXPECT_FALSE(reg->GetEntry("c").ok());
}

}  // namespace
}  // namespace fenwary::cache
