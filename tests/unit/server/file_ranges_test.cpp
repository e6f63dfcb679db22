// Byte ranges, conditional requests and validators of the file route.
#include "src/server/file_ranges.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fenwary::server {
namespace {

// first and last are checked only when kind is Single.
struct RangeCase {
  const char* name;
  std::string header;
  int64_t size;
  RangeKind kind;
  int64_t first = 0;
  int64_t last = 0;
};

// The unit is matched without regard to case. Blanks around the set are trimmed, but a blank
// inside a member is refused. Empty members are skipped. A suffix -N gives the last N bytes, so
// -10 on 1000 gives 990-999, while -0 is unsatisfiable. A last past the end is clamped to 999.
// Numbers too big for int64 saturate: a huge last clamps, and a huge first is unsatisfiable. A
// first at or past the size is unsatisfiable. Two valid members make the set Several even if one
// lies past the end. A single malformed member makes the whole header Ignored.
TEST(ParseRangeTest, Table) {
  const std::vector<RangeCase> cases = {
      {"closed", "bytes=0-99", 1000, RangeKind::Single, 0, 99},
      {"one byte", "bytes=5-5", 1000, RangeKind::Single, 5, 5},
      {"open end", "bytes=900-", 1000, RangeKind::Single, 900, 999},
      {"last clamped", "bytes=990-5000", 1000, RangeKind::Single, 990, 999},
      {"suffix", "bytes=-10", 1000, RangeKind::Single, 990, 999},
      {"suffix longer than file", "bytes=-5000", 1000, RangeKind::Single, 0, 999},
      {"unit case and blanks", "  Bytes= 1-2 ", 1000, RangeKind::Single, 1, 2},
      {"empty list members", "bytes=,3-4,", 1000, RangeKind::Single, 3, 4},
      {"huge last saturates", "bytes=1-99999999999999999999999", 1000, RangeKind::Single, 1, 999},
      {"first at size", "bytes=1000-", 1000, RangeKind::Unsatisfiable},
      {"first past size", "bytes=2000-3000", 1000, RangeKind::Unsatisfiable},
      {"huge first", "bytes=99999999999999999999999-", 1000, RangeKind::Unsatisfiable},
      {"zero suffix", "bytes=-0", 1000, RangeKind::Unsatisfiable},
      {"two ranges", "bytes=0-1,5-6", 1000, RangeKind::Several},
      {"two ranges one past end", "bytes=0-1,5000-", 1000, RangeKind::Several},
      {"last before first", "bytes=5-3", 1000, RangeKind::Ignored},
      {"other unit", "items=0-5", 1000, RangeKind::Ignored},
      {"no unit", "0-5", 1000, RangeKind::Ignored},
      {"no dash", "bytes=5", 1000, RangeKind::Ignored},
      {"empty set", "bytes=", 1000, RangeKind::Ignored},
      {"only commas", "bytes=,,", 1000, RangeKind::Ignored},
      {"sign", "bytes=+1-2", 1000, RangeKind::Ignored},
      {"negative suffix", "bytes=--5", 1000, RangeKind::Ignored},
      {"letters", "bytes=a-b", 1000, RangeKind::Ignored},
      {"inner blank", "bytes=1 -2", 1000, RangeKind::Ignored},
      {"one bad member spoils the set", "bytes=0-1,x", 1000, RangeKind::Ignored},
      {"dash only", "bytes=-", 1000, RangeKind::Ignored},
  };
  for (const auto& c : cases) {
    const ParsedRange r = ParseRange(c.header, c.size);
    EXPECT_EQ(r.kind, c.kind) << c.name;
    if (c.kind == RangeKind::Single) {
      EXPECT_EQ(r.first, c.first) << c.name;
      EXPECT_EQ(r.last, c.last) << c.name;
    }
  }
}

TEST(HTTPDateTest, FormatsAndParsesTheThreeForms) {
  // Unix seconds are written in the comma form with a two-digit day and GMT. 0 gives the epoch.
  EXPECT_EQ(HTTPDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(HTTPDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(HTTPDate(1767225600), "Thu, 01 Jan 2026 00:00:00 GMT");

  struct Case {
    std::string text;
    std::optional<int64_t> unix;
  };
  // Three forms are accepted. The first is the comma form. The second uses a full weekday, dashes
  // and a two-digit year, where 94 and 26 read as 1994 and 2026. The third has no comma, a
  // blank-padded day and the year last. Refused are a zone other than GMT, a one-digit day in the
  // comma form, trailing text, a day the month lacks, hour 24, an unknown month, a bare number and
  // an empty string.
  const std::vector<Case> cases = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Thu, 01 Jan 2026 00:00:00 GMT", 1767225600},
      {"Thursday, 01-Jan-26 00:00:00 GMT", 1767225600},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT x", std::nullopt},
      {"Sun, 31 Feb 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
      {"784111777", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseHTTPDate(c.text), c.unix) << c.text;
}

TEST(ETagTest, ListsTagsAndTheirCharacters) {
  const std::string tag = "\"SHA256-ab12\"";
  struct Case {
    std::string list;
    bool match;
  };
  // "*" matches any tag. A W/ prefix is ignored when comparing. A comma inside quotes does not
  // split the list. An unquoted member is skipped without spoiling the members after it. An
  // unquoted or unterminated tag never matches, and neither does an empty list.
  const std::vector<Case> cases = {
      {"\"SHA256-ab12\"", true},
      {"*", true},
      {" * ", true},
      {"W/\"SHA256-ab12\"", true},  // If-None-Match compares weakly
      {"\"x\", \"SHA256-ab12\"", true},
      {"\"a,b\",\"SHA256-ab12\"", true},  // a comma inside a tag is no separator
      {"junk, \"SHA256-ab12\"", true},
      {"\"SHA256-ab1\"", false},
      {"SHA256-ab12", false},
      {"\"SHA256-ab12", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ETagListMatches(c.list, tag), c.match) << c.list;

  // PackageETag quotes "algorithm-digest". It gives an empty string when the algorithm is empty or
  // the digest holds a quote or a blank.
  EXPECT_EQ(PackageETag("SHA256", "ab12"), tag);
  EXPECT_EQ(PackageETag("MD5", "a\"b"), "");
  EXPECT_EQ(PackageETag("MD5", "a b"), "");
  EXPECT_EQ(PackageETag("", "ab"), "");
  // Both numbers are written in lowercase hexadecimal: 255 becomes ff and 4096 becomes 1000.
  EXPECT_EQ(FileETag(255, 4096), "\"ff-1000\"");
}

// Builds FileConditions with the fields in the order method, Range, If-Range, If-None-Match,
// If-Modified-Since. An empty string stands for an absent header, as the plain GET case relies on.
FileConditions C(std::string method, std::string range = "", std::string ifRange = "",
                 std::string ifNoneMatch = "", std::string ifModifiedSince = "") {
  return {std::move(method), std::move(range), std::move(ifRange), std::move(ifNoneMatch),
          std::move(ifModifiedSince)};
}

struct DecideCase {
  const char* name;
  FileConditions c;
  int status;
  int64_t offset;
  int64_t length;
  std::string contentRange;
};

TEST(DecideFileReplyTest, Table) {
  // A 1000-byte file whose time, 784111777, is the same instant the "at" string names, with a
  // strong tag.
  const FileFacts f{1000, 784111777, "\"MD5-abc\""};
  const std::string at = "Sun, 06 Nov 1994 08:49:37 GMT";
  const std::string before = "Sun, 06 Nov 1994 08:49:36 GMT";
  const std::string after = "Sun, 06 Nov 1994 08:49:38 GMT";
  const std::vector<DecideCase> cases = {
      {"plain GET", C("GET"), 200, 0, 1000, ""},
      {"plain HEAD", C("HEAD"), 200, 0, 1000, ""},
      {"range", C("GET", "bytes=100-199"), 206, 100, 100, "bytes 100-199/1000"},
      {"suffix range", C("GET", "bytes=-1"), 206, 999, 1, "bytes 999-999/1000"},
      {"range past end", C("GET", "bytes=1000-"), 416, 0, 0, "bytes */1000"},
      {"several ranges", C("GET", "bytes=0-1,3-4"), 200, 0, 1000, ""},
      {"malformed range", C("GET", "bytes=x"), 200, 0, 1000, ""},
      {"range on HEAD is not read", C("HEAD", "bytes=0-9"), 200, 0, 1000, ""},
      {"range on POST is not read", C("POST", "bytes=0-9"), 200, 0, 1000, ""},
      {"if-range same tag", C("GET", "bytes=0-9", "\"MD5-abc\""), 206, 0, 10, "bytes 0-9/1000"},
      {"if-range other tag", C("GET", "bytes=0-9", "\"MD5-abd\""), 200, 0, 1000, ""},
      {"if-range weak tag", C("GET", "bytes=0-9", "W/\"MD5-abc\""), 200, 0, 1000, ""},
      {"if-range same date", C("GET", "bytes=0-9", at), 206, 0, 10, "bytes 0-9/1000"},
      {"if-range later date", C("GET", "bytes=0-9", after), 200, 0, 1000, ""},
      {"if-range garbage", C("GET", "bytes=0-9", "yesterday"), 200, 0, 1000, ""},
      {"if-range without range", C("GET", "", "\"MD5-abc\""), 200, 0, 1000, ""},
      {"failed if-range hides 416", C("GET", "bytes=5000-", "\"old\""), 200, 0, 1000, ""},
      {"if-none-match hit", C("GET", "", "", "\"MD5-abc\""), 304, 0, 0, ""},
      {"if-none-match star", C("GET", "", "", "*"), 304, 0, 0, ""},
      {"if-none-match hit on HEAD", C("HEAD", "", "", "\"MD5-abc\""), 304, 0, 0, ""},
      {"if-none-match hit beats range", C("GET", "bytes=0-9", "", "\"MD5-abc\""), 304, 0, 0, ""},
      {"if-none-match miss", C("GET", "", "", "\"other\""), 200, 0, 1000, ""},
      {"if-none-match miss keeps range", C("GET", "bytes=0-9", "", "\"other\""), 206, 0, 10,
       "bytes 0-9/1000"},
      {"if-none-match on POST", C("POST", "", "", "*"), 200, 0, 1000, ""},
      {"if-modified-since same", C("GET", "", "", "", at), 304, 0, 0, ""},
      {"if-modified-since later", C("GET", "", "", "", after), 304, 0, 0, ""},
      {"if-modified-since earlier", C("GET", "", "", "", before), 200, 0, 1000, ""},
      {"if-modified-since garbage", C("GET", "", "", "", "soon"), 200, 0, 1000, ""},
      {"if-none-match miss overrides date", C("GET", "", "", "\"other\"", at), 200, 0, 1000, ""},
  };
  for (const auto& k : cases) {
    const FileReply r = DecideFileReply(k.c, f);
    EXPECT_EQ(r.status, k.status) << k.name;
    EXPECT_EQ(r.offset, k.offset) << k.name;
    EXPECT_EQ(r.length, k.length) << k.name;
    EXPECT_EQ(r.contentRange, k.contentRange) << k.name;
  }
}

// For an empty file every range, bytes=0-0 included, gives a whole 200 reply of length 0 rather
// than 206 or 416.
TEST(DecideFileReplyTest, EmptyFileIsAlwaysWhole) {
  const FileFacts empty{0, 1, "\"0-1\""};
  for (const char* range : {"bytes=0-", "bytes=-5", "bytes=0-0"}) {
    const FileReply r = DecideFileReply(C("GET", range), empty);
    EXPECT_EQ(r.status, 200) << range;
    EXPECT_EQ(r.length, 0) << range;
  }
}

}  // namespace
}  // namespace fenwary::server
