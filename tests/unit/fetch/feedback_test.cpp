/*
 * Tests the fetch tool's user feedback: formatters for sizes, durations and progress lines, and a
 * Feedback writer that behaves differently in plain, terminal and quiet modes. Feedback writes to
 * a FILE and reads time through an injected clock, so the tests capture its output in memory and
 * move time by hand.
 */
#include "tools/fenwary-fetch/feedback.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace fenwary::fetch {
namespace {

using namespace std::chrono_literals;

TEST(FetchFeedbackTest, HumanForms) {
  EXPECT_EQ(HumanBytes(0), "0 B");
  EXPECT_EQ(HumanBytes(1023), "1023 B");
  // 1536 / 1024 = 1.5, while values under 1024 stay whole bytes; the GiB case below shows two
  // decimals where smaller units show one.
  EXPECT_EQ(HumanBytes(1536), "1.5 KiB");
  EXPECT_EQ(HumanBytes(12897485), "12.3 MiB");
  EXPECT_EQ(HumanBytes(int64_t{2} << 30), "2.00 GiB");
  EXPECT_EQ(HumanDuration(12s), "12 s");
  // 185 s is 3 min and 5 s, with the seconds padded to two digits; the 7380 s case shows that from
  // an hour up only hours and minutes appear.
  EXPECT_EQ(HumanDuration(185s), "3 min 05 s");
  EXPECT_EQ(HumanDuration(7380s), "2 h 03 min");
  EXPECT_EQ(WaitingLine("tool.pkg", 12s), "waiting for the gateway to download tool.pkg ... 12 s");
}

TEST(FetchFeedbackTest, ProgressLineFitsTheTerminal) {
  const int64_t total = 27 << 20;
  for (int width : {40, 80, 200}) {
    for (int64_t got : {int64_t{0}, total / 3, total}) {
      const std::string line = ProgressLine(got, total, 4.5 * (1 << 20), width);
      EXPECT_LT(static_cast<int>(line.size()), width) << line;
    }
  }
  EXPECT_EQ(ProgressLine(total / 2, total, 1 << 20, 80).substr(0, 6), " 50% [");
  // Half of 27 MiB is 13.5 MiB; the remaining 13.5 MiB at 1 MiB/s takes 13.5 s, shown as 14 s.
  EXPECT_NE(ProgressLine(total / 2, total, 1 << 20, 80).find("13.5 MiB / 27.0 MiB  1.0 MiB/s  14 s left"),
            std::string::npos);
  // Without a known size: what came and how fast.
  EXPECT_EQ(ProgressLine(2048, 0, 1024, 80), "2.0 KiB  1.0 KiB/s");
}

// Captures what a Feedback writes, under a clock the test moves.
struct Capture {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  std::chrono::steady_clock::time_point t{};
  SteadyNow now() {
    // The clock reads t through this, so the Capture must outlive any Feedback using it.
    return [this] { return t; };
  }
  std::string Text() {
    // open_memstream updates buf and len only on flush or close, hence the flush before reading.
    std::fflush(f);
    return std::string(buf, len);
  }
  ~Capture() {
    std::fclose(f);
    std::free(buf);
  }
};

TEST(FetchFeedbackTest, PlainModeWritesWholeLinesAtAGentlePace) {
  Capture c;
  {
    Feedback fb(FeedbackMode::kPlain, c.f, 80, c.now());
    // 66 calls one second apart yield only three lines: the first, then one each at 30 s and 60 s.
    for (int s = 0; s <= 65; ++s) {
      c.t = std::chrono::steady_clock::time_point(std::chrono::seconds(s));
      fb.Waiting("tool.pkg", std::chrono::seconds(s));
    }
    fb.TransferStarted(0, 1000);
    fb.Progress(500, 1000);
    // 1000 bytes over ten seconds gives the 100 B/s in the final line; the half-way progress
    // prints nothing.
    c.t += 10s;
    fb.Progress(1000, 1000);
    fb.Line("saved tool.pkg");
  }
  EXPECT_EQ(c.Text(),
            "waiting for the gateway to download tool.pkg\n"
            "still waiting for the gateway to download tool.pkg ... 30 s\n"
            "still waiting for the gateway to download tool.pkg ... 1 min 00 s\n"
            "received 100% 1000 B / 1000 B  100 B/s after 10 s\n"
            "saved tool.pkg\n");
}

TEST(FetchFeedbackTest, TerminalModeRedrawsOneLineAndEndsIt) {
  Capture c;
  {
    Feedback fb(FeedbackMode::kTerminal, c.f, 80, c.now());
    fb.Waiting("tool.pkg", 1s);
    fb.Waiting("tool.pkg", 1s);  // same text: not drawn again
    c.t += 1s;
    fb.Waiting("tool.pkg", 2s);
    // The error first ends the redrawn line with a newline, then writes its own line with the tool
    // prefix.
    fb.Error("the gateway failed: something went wrong");
  }
  EXPECT_EQ(c.Text(),
            "\r\x1b[Kwaiting for the gateway to download tool.pkg ... 1 s"
            "\r\x1b[Kwaiting for the gateway to download tool.pkg ... 2 s\n"
            "fenwary-fetch: the gateway failed: something went wrong\n");
}

TEST(FetchFeedbackTest, QuietModeShowsErrorsOnly) {
  Capture c;
  {
    Feedback fb(FeedbackMode::kQuiet, c.f, 80, c.now());
    fb.Waiting("tool.pkg", 40s);
    fb.TransferStarted(0, 10);
    fb.Progress(10, 10);
    fb.Line("saved tool.pkg");
    fb.Error("timed out");
  }
  EXPECT_EQ(c.Text(), "fenwary-fetch: timed out\n");
}

}  // namespace
}  // namespace fenwary::fetch
