#include "src/app/interrupt.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>

namespace fenwary::app {
namespace {

using namespace std::chrono_literals;

// Takes a pending SIGINT off the process so it cannot reach later tests.
void DrainInterrupt() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  timespec zero{0, 0};
  while (sigtimedwait(&set, nullptr, &zero) == SIGINT) {
  }
}

TEST(InterruptTest, FirstInterruptCancelsLaterOnesAreAbsorbed) {
  BlockInterrupt();
  CancelToken token = CancelToken::Root().Derive();
  InterruptSubscription sub(token);
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  EXPECT_TRUE(token.WaitFor(5s));
  // Still blocked everywhere: the process survives a second one.
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  sub.Withdraw();
  sub.Withdraw();
  DrainInterrupt();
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
