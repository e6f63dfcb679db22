/*
 * Checks the Time text forms, the parsers and the duration formatter. Civil times built with
 * Time::FromCivil are rendered as RFC 3339, as SQLite-style text and as a log stamp, then read
 * back with ParseRFC3339, ParseSQLiteText and ParseRFC1123Z and compared for equality. A table of
 * edge inputs fixes which texts are accepted, and each accepted text must survive a round trip
 * through both text forms. DurationString and AppendDuration share one table, so the appending
 * form always matches the returned form.
 */
#include "common/runtime/timeutil.h"

#include <gtest/gtest.h>

namespace fenwary {
namespace {

TEST(TimeTest, TextForms) {
  Time t = Time::FromCivil(2025, 12, 8, 17, 24, 50);
  EXPECT_EQ(t.RFC3339Nano(), "2025-12-08T17:24:50Z");
  // The default Time is the zero value, and it prints as the first instant of year 1.
  EXPECT_EQ(Time().RFC3339Nano(), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(Time().IsZero());
  Time f = Time::FromCivil(2025, 1, 31, 9, 5, 3, 4200500);
  // The 4200500 ns fraction is written as nine digits, 004200500, with the trailing zeros dropped,
  // which gives .0042005. A whole second prints no fraction at all, as the assertion on t shows.
  EXPECT_EQ(f.RFC3339Nano(), "2025-01-31T09:05:03.0042005Z");
  EXPECT_EQ(f.SQLiteText(), "2025-01-31 09:05:03.0042005+00:00");
  EXPECT_EQ(t.SQLiteText(), "2025-12-08 17:24:50+00:00");
  // The log stamp keeps exactly six fraction digits, so the same 4200500 ns shows as .004200: cut
  // to microseconds and padded rather than trimmed.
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
  // The +01:00 offset is taken off, so 10:05:03 local time becomes 09:05:03 UTC. Only Unix seconds
  // are compared.
  auto c = ParseRFC3339("2025-01-31T10:05:03+01:00");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->Unix(), Time::FromCivil(2025, 1, 31, 9, 5, 3).Unix());
  EXPECT_FALSE(ParseRFC3339("junk").ok());
  auto d = ParseRFC1123Z("Mon, 08 Dec 2025 17:24:50 +0000");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(*d, Time::FromCivil(2025, 12, 8, 17, 24, 50));
}

// Whatever a parser accepts must come back from its own text form, or a
// stored record could not be read again.
TEST(TimeTest, AcceptedTextsRoundTripOrAreRefused) {
  // Each case is either refused by ParseRFC3339 or, once accepted, must parse back equal from both
  // its RFC3339Nano and its SQLiteText output.
  struct {
    const char* text;
    bool accepted;
  } cases[] = {
      {"9999-12-31T23:59:59-01:00", false},  // year 10000 in UTC
      {"0000-01-01T00:00:00+01:00", false},  // year -1 in UTC
      {"9999-12-31T22:59:59.999999999-01:00", true},
      {"0000-01-01T00:00:00Z", true},
      {"0000-01-01T01:00:00+01:00", true},
      {"2024-02-31T00:00:00Z", true},        // taken as 2 March
      {"1999-12-31T23:59:60Z", true},        // taken as the next second
      {"2025-01-31T09:05:03.1234567891Z", true},
      {"9999-12-31T23:59:59+99:99", true},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.text);
    ASSERT_EQ(t.ok(), c.accepted) << c.text;
    if (!t.ok()) {
      // A text refused as RFC 3339 must also be refused by the SQLite parser, so the two parsers
      // agree on the range of years.
      EXPECT_FALSE(ParseSQLiteText(c.text).ok()) << c.text;
      continue;
    }
    auto rfc = ParseRFC3339(t->RFC3339Nano());
    ASSERT_TRUE(rfc.ok()) << c.text << " -> " << t->RFC3339Nano();
    EXPECT_EQ(*rfc, *t) << c.text;
    auto sql = ParseSQLiteText(t->SQLiteText());
    ASSERT_TRUE(sql.ok()) << c.text << " -> " << t->SQLiteText();
    EXPECT_EQ(*sql, *t) << c.text;
  }
  // 23:59:59 at -0100 falls past year 9999 once moved to UTC, so the RFC 1123 parser must refuse
  // it too.
  EXPECT_FALSE(ParseRFC1123Z("Fri, 31 Dec 9999 23:59:59 -0100").ok());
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
      {minutes(3) + nanoseconds(57462203839), "3m57.462203839s"},
      {nanoseconds(-1), "-1ns"},
      {-milliseconds(1) - nanoseconds(20), "-1.00002ms"},
      {nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(DurationString(c.d), c.want);
    // AppendDuration must add after the text already there and leave that text in place.
    std::string after = "up: ";
    AppendDuration(after, c.d);
    EXPECT_EQ(after, std::string("up: ") + c.want);
  }
}

}  // namespace
}  // namespace fenwary
