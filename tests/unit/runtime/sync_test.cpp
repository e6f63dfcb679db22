/*
 * Exercises the concurrency helpers: cancel tokens derived in a chain, a bounded channel and a
 * wait group. Where blocking matters, a second thread does the blocking call and is joined before
 * the test ends.
 */
#include "common/runtime/sync.h"

#include <gtest/gtest.h>

#include <thread>

namespace fenwary {
namespace {

TEST(SyncTest, DerivedTokensFollowParent) {
  auto root = CancelToken::Root();
  auto child = root.Derive();
  auto grandchild = child.Derive();
  int calls = 0;
  grandchild.OnCancel([&] { ++calls; });
  // Cancelling the middle token reaches the grandchild and runs its callback once, but leaves the
  // root uncancelled.
  child.Cancel();
  EXPECT_TRUE(grandchild.Cancelled());
  EXPECT_FALSE(root.Cancelled());
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(root.Derive().Derive().WaitFor(std::chrono::milliseconds(1)) == false);
  root.Cancel();
  EXPECT_TRUE(root.Derive().Cancelled());
}

TEST(SyncTest, ChannelBlocksWhenFull) {
  Channel<int> ch(1);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_FALSE(ch.TrySend(2));
  // With the one slot full, Send blocks until the test thread's Receive takes 1, so the join
  // returns only after that.
  std::thread t([&] { ch.Send(3); });
  EXPECT_EQ(ch.Receive(), 1);
  t.join();
  EXPECT_EQ(ch.Receive(), 3);
  ch.Close();
  EXPECT_FALSE(ch.Receive().has_value());
}

TEST(SyncTest, WaitGroup) {
  WaitGroup wg;
  wg.Add(2);
  std::thread a([&] { wg.Done(); });
  std::thread b([&] { wg.Done(); });
  EXPECT_TRUE(wg.WaitFor(std::chrono::seconds(5)));
  a.join();
  b.join();
}

}  // namespace
}  // namespace fenwary
