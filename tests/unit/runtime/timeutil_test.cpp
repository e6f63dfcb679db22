#include "common/runtime/timeutil.h"

#include <gtest/gtest.h>

namespace fenwary {
namespace {

TEST(TimeTest, TextForms) {
  Time t = Time::FromCivil(2025, 12, 8, 17, 24, 50);
  EXPECT_EQ(t.RFC3339Nano(), "2025-12-08T17:24:50Z");
  EXPECT_EQ(Time().RFC3339Nano(), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(Time().IsZero());
  Time f = Time::FromCivil(2025, 1, 31, 9, 5, 3, 4200500);
  EXPECT_EQ(f.RFC3339Nano(), "2025-01-31T09:05:03.0042005Z");
  EXPECT_EQ(f.SQLiteText(), "2025-01-31 09:05:03.0042005+00:00");
  EXPECT_EQ(t.SQLiteText(), "2025-12-08 17:24:50+00:00");
  EXPECT_EQ(f.LogStamp(), "2025/01/31 09:05:03.004200");
}

TEST(TimeTest, ParseRoundTrips) {
  Time f = Time::FromCivil(2025, 1, 31, 9, 5, 3, 123456789);
  auto a = ParseSQLiteText(f.SQLiteText());
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(*a, f);
  auto b = ParseRFC3339(f.RFC3339Nano());
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*b, f);
  auto c = ParseRFC3339("2025-01-31T10:05:03+01:00");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->Unix(), Time::FromCivil(2025, 1, 31, 9, 5, 3).Unix());
  EXPECT_FALSE(ParseRFC3339("junk").ok());
  auto d = ParseRFC1123Z("Mon, 08 Dec 2025 17:24:50 +0000");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(*d, Time::FromCivil(2025, 12, 8, 17, 24, 50));
}

TEST(TimeTest, DurationText) {
  using namespace std::chrono;
  struct {
    Duration d;
    const char* want;
  } cases[] = {
      {Duration(0), "0s"},
      {milliseconds(350), "350ms"},
      {hours(26) + minutes(3) + milliseconds(7250), "26h3m7.25s"},
      {nanoseconds(1500), "1.5\xC2\xB5s"},
      {nanoseconds(999), "999ns"},
      {seconds(60), "1m0s"},
  };
  for (auto& c : cases) EXPECT_EQ(DurationString(c.d), c.want);
}

}  // namespace
}  // namespace fenwary
