/*
 * Checks the helpers that turn command-line text into fetch options (durations, byte rates,
 * digests, gateway addresses, output names, endpoint ids) and the backoff schedule used between
 * polls. Most tests are tables pairing an input with its expected value, or with a -1 or empty
 * marker meaning the text must be refused. Duration refusals must also quote the rejected text in
 * their error, so a user can see which argument failed.
 */
#include "tools/fenwary-fetch/options.h"

#include <gtest/gtest.h>

#include <fstream>

#include "common/runtime/util.h"
#include "tools/fenwary-fetch/fetch.h"

namespace fenwary::fetch {
namespace {

using namespace std::chrono_literals;

// A bare number counts as seconds (90 → 90000 ms), and units may be chained (1h30m → 5400000).
// Zero, negative values, unknown units, a unit with no number and embedded spaces are refused. So
// is 0.0001s, which is 0.1 ms and below the millisecond resolution of the result.
TEST(FetchOptionsTest, Durations) {
  struct {
    const char* text;
    int64_t ms;  // -1: refused
  } cases[] = {
      {"90", 90000}, {"90s", 90000}, {"500ms", 500}, {"15m", 900000}, {"1h", 3600000},
      {"1h30m", 5400000}, {"1.5s", 1500}, {"", -1}, {"0", -1}, {"-5s", -1}, {"5d", -1},
      {"s", -1}, {"1h 2m", -1}, {"0.0001s", -1},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    if (c.ms < 0) {
      EXPECT_FALSE(got.ok()) << c.text;
      if (!got.ok()) {
        EXPECT_NE(got.error().Text().find(c.text), std::string::npos) << got.error().Text();
      }
    } else {
      ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().Text();
      EXPECT_EQ(got.value().count(), c.ms) << c.text;
    }
  }
}

// Suffixes are binary multiples: 200k = 200 × 1024 = 204800, and 1.5M = 1.5 × 1048576 = 1572864.
// Only a single-letter suffix is accepted, so "5kb" is refused, as are zero, a bare suffix and an
// empty string.
TEST(FetchOptionsTest, Rates) {
  struct {
    const char* text;
    int64_t bytes;  // -1: refused
  } cases[] = {
      {"200000", 200000}, {"200k", 204800}, {"1.5M", 1572864}, {"1G", 1073741824},
      {"0", -1}, {"k", -1}, {"5x", -1}, {"5kb", -1}, {"", -1},
  };
  for (const auto& c : cases) {
    auto got = ParseRate(c.text);
    if (c.bytes < 0) {
      EXPECT_FALSE(got.ok()) << c.text;
    } else {
      ASSERT_TRUE(got.ok()) << c.text;
      EXPECT_EQ(got.value(), c.bytes) << c.text;
    }
  }
}

// Valid digests come back lower-cased, and their length must match the type: 64 hex digits for
// SHA256, 32 for MD5, 40 for SHA1. A non-hex character, an empty digest, or any digest given with
// the NONE type is refused.
TEST(FetchOptionsTest, DigestsAreCheckedAgainstTheirTypeAndLowerCased) {
  const std::string sha256(64, 'A');
  EXPECT_EQ(NormalizeDigest(checksum::SHA256(), sha256).value(), std::string(64, 'a'));
  EXPECT_EQ(NormalizeDigest(checksum::MD5(), std::string(32, '0')).value(), std::string(32, '0'));
  EXPECT_EQ(NormalizeDigest(checksum::SHA1(), std::string(40, 'f')).value(), std::string(40, 'f'));
  // A SHA-1 digest given as SHA-256, a stray character, an empty digest.
  auto shortOne = NormalizeDigest(checksum::SHA256(), std::string(40, 'f'));
  ASSERT_FALSE(shortOne.ok());
  EXPECT_EQ(shortOne.error().Text(), "a SHA256 digest has 64 hexadecimal digits, got 40");
  EXPECT_FALSE(NormalizeDigest(checksum::MD5(), std::string(31, '0') + "g").ok());
  EXPECT_FALSE(NormalizeDigest(checksum::MD5(), "").ok());
  EXPECT_FALSE(NormalizeDigest(checksum::NONE(), "abc").ok());
}

TEST(FetchOptionsTest, GatewayAddresses) {
  struct {
    const char* text;
    const char* want;  // "" : refused
  } cases[] = {
      {"10.0.0.5:8090", "http://10.0.0.5:8090"},
      {"http://gw.lan:8090/", "http://gw.lan:8090"},
      {"https://gw.lan", "https://gw.lan"},
      {"ftp://gw.lan", ""},
      {"http://", ""},
      {"gw lan:80", ""},
  };
  for (const auto& c : cases) {
    auto got = NormalizeGateway(c.text);
    if (*c.want == '\0') {
      EXPECT_FALSE(got.ok()) << c.text;
    } else {
      ASSERT_TRUE(got.ok()) << c.text;
      EXPECT_EQ(got.value(), c.want) << c.text;
    }
  }
}

// The query and fragment are stripped before the last path segment is taken. A bare host, an empty
// last segment, "." and ".." all give an error instead of a file name.
TEST(FetchOptionsTest, OutputNameComesFromAPlainLastSegmentOnly) {
  EXPECT_EQ(OutputFromURL("https://cdn.example/pkgs/tool-1.2.pkg?token=x#y").value(), "tool-1.2.pkg");
  for (const char* url : {"https://cdn.example", "https://cdn.example/", "https://cdn.example/pkgs/",
                          "https://cdn.example/a/..", "https://cdn.example/a/."}) {
    EXPECT_FALSE(OutputFromURL(url).ok()) << url;
  }
}

// The file's first line is used with its newline dropped. An empty or missing file falls back to
// process::Hostname called with "localhost", and the expected value is computed by that same call.
TEST(FetchOptionsTest, EndpointIdIsTheMachineIdElseTheHostName) {
  const std::string path = ::testing::TempDir() + "/machine-id";
  {
    std::ofstream out(path);
    out << "4f0c2a9d\n";
  }
  EXPECT_EQ(DefaultEndpointId(path), "4f0c2a9d");
  {
    std::ofstream out(path);
  }
  EXPECT_EQ(DefaultEndpointId(path), process::Hostname("localhost"));
  EXPECT_EQ(DefaultEndpointId(path + ".absent"), process::Hostname("localhost"));
}

// With zero jitter the delay doubles from 500 to the 5000 cap. With jitter 0.999 each delay grows
// by up to a quarter and is truncated: 500 × 1.24975 = 624.875 → 624, and 1000 → 1249. After the
// cap, 5000 × 1.24975 = 6248.75 → 6248, so jitter is added after capping and can exceed the cap.
TEST(FetchBackoffTest, DoublesToItsCapWithAQuarterOfJitterAtMost) {
  Backoff none(500ms, 5000ms, [] { return 0.0; });
  std::vector<int64_t> got;
  for (int i = 0; i < 7; ++i) got.push_back(none.Next().count());
  EXPECT_EQ(got, (std::vector<int64_t>{500, 1000, 2000, 4000, 5000, 5000, 5000}));

  Backoff most(500ms, 5000ms, [] { return 0.999; });
  EXPECT_EQ(most.Next().count(), 624);
  EXPECT_EQ(most.Next().count(), 1249);
  for (int i = 0; i < 5; ++i) most.Next();
  EXPECT_EQ(most.Next().count(), 6248);
}

}  // namespace
}  // namespace fenwary::fetch
