/*
 * Covers the text helpers plus a time cutoff and the crash guard: HTTP reason phrases, ASCII case
 * folding, header-key canonical form, tokens and Base64. EqualFold is compared with a
 * one-byte-at-a-time fold over edge bytes at every position, because the real comparison works a
 * word at a time. CutoffBefore is driven with extreme counts, units and grace to show it clamps to
 * the calendar's ends and keeps the nanoseconds. Guard is checked to report an escaping exception
 * with a stack that names source files and lines.
 */
#include "common/runtime/text.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <regex>

#include "common/runtime/crash.h"
#include "common/runtime/timeutil.h"

namespace fenwary {
namespace {

TEST(TextTest, ReasonPhrasesKeepTheOlderWordingClientsKnow) {
  struct Case {
    int code;
    std::string_view want;
  } cases[] = {
      {200, "OK"},
      {206, "Partial Content"},
      {302, "Found"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {416, "Requested Range Not Satisfiable"},
      {431, "Request Header Fields Too Large"},
      {299, ""},
      {42, ""},
      {-1, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(text::StatusText(c.code), c.want) << c.code;
}

// Names are compared a word at a time: every pair of bytes around the
// letter ranges, at every place of names up to three words long, must fold
// as one byte at a time would.
TEST(TextTest, EqualFoldAgreesWithBytewiseFolding) {
  // Reference fold: only A to Z move, by 32, so bytes above 0x7f and neighbours such as '@', '['
  // and '`' compare as themselves.
  const auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
  const unsigned char edges[] = {0,   '@', 'A', 'M', 'Z', '[', '`', 'a', 'm', 'z', '{', 0x7f,
                                 0x80, 0xc1, 0xc9, 0xda, 0xe1, 0xfa, 0xff, '-', '0'};
  for (size_t len = 1; len <= 24; ++len) {
    for (size_t at = 0; at < len; ++at) {
      for (unsigned char x : edges) {
        for (unsigned char y : edges) {
          // Every other byte differs only in case ('k' against 'K'), so the pair placed at
          // position at alone decides the result.
          std::string a(len, 'k'), b(len, 'K');
          a[at] = static_cast<char>(x);
          b[at] = static_cast<char>(y);
          ASSERT_EQ(text::EqualFold(a, b), lower(x) == lower(y)) << len << " " << at << " " << int(x) << " " << int(y);
        }
      }
    }
  }
}

TEST(TextTest, FoldingTokensAndBase64) {
  EXPECT_TRUE(text::EqualFold("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(text::EqualFold("Content-Length", "Content-Lengt"));
  EXPECT_FALSE(text::EqualFold("\xc3\xa9", "\xc3\x89"));  // ASCII folding only
  EXPECT_EQ(text::CanonicalHeaderKey("x-REQUEST-id"), "X-Request-Id");
  EXPECT_EQ(text::CanonicalHeaderKey("bad name"), "bad name");
  EXPECT_FALSE(text::IsToken(""));
  EXPECT_EQ(text::Base64(""), "");
  // Eight bytes leave two over after groups of three, so one '=' pads the end; "ab" likewise gets
  // one.
  EXPECT_EQ(text::Base64("RELOADED"), "UkVMT0FERUQ=");
  EXPECT_EQ(text::Base64("ab"), "YWI=");
}

TEST(CutoffBeforeTest, StaysInsideTheCalendarForAnySetting) {
  // Nanosecond 5 must survive every case, so any clamping keeps the sub-second part.
  const Time now = Time::FromUnix(1700000000, 5);
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    const char* name;
    int64_t count, unit, grace;
    int64_t wantUnix;
  } cases[] = {
      {"forty days", 40, 86400, 0, 1700000000 - 40 * 86400},
      {"with grace", 3, 10, 30, 1700000000},
      {"huge age", kMax, 86400, 0, Time::kZeroUnix},
      {"huge negative age", kMin, 86400, 0, kLastUnixSecond},
      {"both factors negative", kMin, -1, 30, Time::kZeroUnix},
      {"grace beyond the end", 0, 1, kMax, kLastUnixSecond},
  };
  // For "with grace", 3 units of 10 seconds go back 30 and a grace of 30 brings the cutoff back to
  // now; "huge age" overflows and must land on Time::kZeroUnix instead of wrapping.
  for (const auto& c : cases) {
    const Time got = CutoffBefore(now, c.count, c.unit, c.grace);
    EXPECT_EQ(got.Unix(), c.wantUnix) << c.name;
    EXPECT_EQ(got.Nanosecond(), 5) << c.name;
  }
}

// noinline keeps Explode as its own frame, giving the reported stack a function whose file and
// line can be shown.
[[gnu::noinline]] void Explode() { throw std::runtime_error("boom"); }

TEST(CrashGuardTest, StackTraceNamesSourceFilesAndLines) {
  std::string what, stack;
  const bool finished = Guard([] { Explode(); },
                              [&](const std::string& w, const std::string& s) {
                                what = w;
                                stack = s;
                              });
  // Guard returns false when the callable exits by exception, after handing the message and stack
  // to the callback.
  EXPECT_FALSE(finished);
  EXPECT_EQ(what, "boom");
  // Frames name a source file and a line, not a module and an offset.
  EXPECT_TRUE(std::regex_search(stack, std::regex(R"(\t[^\n]+\.(cpp|h):[1-9][0-9]*\n)"))) << stack;
}

}  // namespace
}  // namespace fenwary
