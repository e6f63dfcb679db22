#include "src/app/interrupt.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>

namespace fenwary::app {
namespace {

using namespace std::chrono_literals;

// Takes pending SIGINT and SIGTERM off the process so they cannot reach
// later tests.
void DrainInterrupt() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  timespec zero{0, 0};
  while (sigtimedwait(&set, nullptr, &zero) > 0) {
  }
}

TEST(InterruptTest, FirstInterruptCancelsLaterOnesAreAbsorbed) {
  for (int first : {SIGINT, SIGTERM}) {
    BlockInterrupt();
    CancelToken token = CancelToken::Root().Derive();
    InterruptSubscription sub(token);
    ASSERT_EQ(::kill(::getpid(), first), 0);
    EXPECT_TRUE(token.WaitFor(5s)) << first;
    // Still blocked everywhere: the process survives further ones.
    ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    sub.Withdraw();
    sub.Withdraw();
    DrainInterrupt();
  }
}

TEST(InterruptTest, WithdrawWithoutInterruptLeavesTheTokenAlone) {
  BlockInterrupt();
  CancelToken token = CancelToken::Root().Derive();
  {
    InterruptSubscription sub(token);
  }
  EXPECT_FALSE(token.Cancelled());
  DrainInterrupt();
}

}  // namespace
}  // namespace fenwary::app
