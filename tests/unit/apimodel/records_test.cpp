/*
 * Checks the gateway records' JSON encoding and decoding, their plain and named text forms through
 * strfmt, and the JsonWriter string escaper. Most tests build a record, compare its exact encoded
 * text, and then decode that text back to confirm an equal record. This pins key order, omission
 * of empty values, escaping, time formatting and the wording of decode errors. Keys are matched
 * exactly when decoding, and a null value is accepted.
 */
#include "apimodel/gateway/records.h"

#include <gtest/gtest.h>

#include "common/runtime/strfmt.h"

namespace fenwary::gateway {
namespace {

// A default PackageDetails writes only the two strings set here and both time stamps. The time
// stamps appear even at their zero value, which is written as year 1 midnight UTC.
TEST(PackageDetailsJSON, EmptyValuesOmittedTimeStampsAlwaysWritten) {
  PackageDetails p;
  p.Checksum = "abc";
  p.FileLocation = "/dl/MD5/abc/a.pkg";
  EXPECT_EQ(p.ToJSON(),
            R"({"checksum":"abc","fileLocation":"/dl/MD5/abc/a.pkg",)"
            R"("downloadTimeStampUTC":"0001-01-01T00:00:00Z",)"
            R"("lastAccessedTimeStampUTC":"0001-01-01T00:00:00Z"})");
}

TEST(PackageDetailsJSON, AllFieldsInOrderWithEscapesAndTrimmedFraction) {
  // The values follow the struct's member order, which is also the key order expected below, so
  // reordering the members breaks both. Time::FromCivil's last argument is in nanoseconds:
  // 500000000 prints as .5, while 123456789 keeps all nine digits.
  PackageDetails p{"c", "SHA256", "http://h/a?x=1&y=<2>", "a.pkg", 12, "/dl/a.pkg",
                   Time::FromCivil(2025, 12, 8, 17, 24, 50, 500000000),
                   Time::FromCivil(2025, 12, 8, 17, 24, 51, 123456789),
                   "Blacklisted", 3, 4, true, "E", 404, "m", R"({"A":["b"]})", "/dl"};
  EXPECT_EQ(p.ToJSON(),
            R"({"checksum":"c","hashAlgorithm":"SHA256",)"
            R"("requestedURL":"http://h/a?x=1\u0026y=\u003c2\u003e","filename":"a.pkg",)"
            R"("fileSizeInBytes":12,"fileLocation":"/dl/a.pkg",)"
            R"("downloadTimeStampUTC":"2025-12-08T17:24:50.5Z",)"
            R"("lastAccessedTimeStampUTC":"2025-12-08T17:24:51.123456789Z",)"
            R"("status":"Blacklisted","downloadRetryCount":3,"serveCount":4,"deleted":true,)"
            R"("errorCode":"E","httpStatus":404,"errorMessage":"m",)"
            R"("headers":"{\"A\":[\"b\"]}","downloadPath":"/dl"})");
  // Decoding must read back every field that encoding writes, or the round trip stops being equal.
  auto back = PackageDetails::FromJSON(p.ToJSON());
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(back.value(), p);
}

TEST(PackageDetailsText, PlainAndNamedForms) {
  PackageDetails p;
  p.Checksum = "c";
  p.ServeCount = 2;
  // %v writes the values in order, space-separated and without names, while %+v puts Name: before
  // each value. So the plain form starts with "{c" followed by the empty strings and zeros, then
  // the zero time.
  std::string plain = strfmt::Format("%v", p);
  std::string named = strfmt::Format("%+v", p);
  EXPECT_EQ(plain.rfind("{c    0  0001-01-01 00:00:00 +0000 UTC", 0), 0u) << plain;
  EXPECT_NE(named.find("Checksum:c HashAlgorithm: "), std::string::npos) << named;
  EXPECT_NE(named.find("ServeCount:2 Deleted:false"), std::string::npos) << named;
}

TEST(JsonWriter, ControlAndInvalidUtf8AreEscaped) {
  std::string out;
  JsonWriter::AppendString(out, std::string("a\x01\n\"\\\xff\xe2\x80\xa8\xc3\xa9", 11), true);
  EXPECT_EQ(out, R"("a\u0001\n\"\\\ufffd\u2028é")");
  out.clear();
  JsonWriter::AppendString(out, "<&>", false);
  EXPECT_EQ(out, R"("<&>")");
}

// The reply writer appends the status record's JSON without building one:
// the same text as the record's own, after what the buffer already holds.
TEST(PackageStatusJSON, AppendedTextIsTheRecordsText) {
  // The cases cover all-empty fields, a negative code, quotes and backslashes, control bytes,
  // invalid UTF-8, and a quote placed after 300 bytes of text.
  const PackageStatus cases[] = {
      {"", 0, ""},
      {"Downloaded", 200, ""},
      {"", 503, "Service is not working"},
      {"DoesNotExists", -1, "invalid url!"},
      {"a\"b\\c", 412, "<tag> & \x01\x1f\t\n\r \xe2\x80\xa8 \xc3\xa9 \xff\xfe end"},
      {"", 500, std::string(300, 'x') + "\"" + std::string(300, 'y')},
  };
  for (const PackageStatus& c : cases) {
    // The "head:" prefix checks that AppendJSON appends to what the buffer holds rather than
    // replacing it.
    std::string out = "head:";
    PackageStatus::AppendJSON(out, c.Status, c.Code, c.Message);
    EXPECT_EQ(out, "head:" + c.ToJSON()) << c.Message;
  }
}

TEST(ClientDetails, StatisticsRoundTripAndDecodeErrors) {
  // SetStatistics returns an Error that is false on success. It stores the statistics as JSON text
  // in the Statistics string.
  ClientDetails c{"ep1", ""};
  ClientStatistics s{1234, Time::FromCivil(2024, 2, 29, 23, 59, 59, 10)};
  ASSERT_FALSE(c.SetStatistics(s));
  // The 10 nanoseconds print as .00000001: nine fractional digits with the trailing zero trimmed.
  EXPECT_EQ(c.Statistics,
            R"({"totalBytesServed":1234,"lastRequestedTimeStampUTC":"2024-02-29T23:59:59.00000001Z"})");
  auto got = c.GetStatistics();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value(), s);
  // An empty ClientDetails encodes as {}. With values set, the statistics text is nested as an
  // escaped string under "statistics".
  EXPECT_EQ(ClientDetails{}.ToJSON(), "{}");
  EXPECT_EQ(c.ToJSON().rfind(R"({"endpointID":"ep1","statistics":"{\"totalBytesServed\":1234)", 0), 0u);

  // Each bad text must make GetStatistics fail. The cases are empty or truncated JSON, a string or
  // a fraction where an integer is wanted, an unparsable time, and an array instead of an object.
  for (std::string bad : {"", "{", R"({"totalBytesServed":"x"})", R"({"totalBytesServed":1.5})",
                          R"({"lastRequestedTimeStampUTC":"yesterday"})", "[1]",
                          // year 10000 in UTC, which no stored text could hold
                          R"({"lastRequestedTimeStampUTC":"9999-12-31T23:59:59-01:00"})"}) {
    EXPECT_FALSE((ClientDetails{"e", bad}.GetStatistics().ok())) << bad;
  }
}

TEST(OtherRecords, JSONForms) {
  // Zero-valued fields are omitted, so a default record encodes as {}.
  EXPECT_EQ(PackageStatus{}.ToJSON(), "{}");
  EXPECT_EQ((PackageStatus{"DoesNotExists", 404, "a<b"}.ToJSON()),
            R"({"status":"DoesNotExists","code":404,"message":"a\u003cb"})");
  EXPECT_EQ(Statistics{}.ToJSON(), "{}");
  Statistics st;
  st.DownloadFolderSizeInBytes = 1048576;
  // A client entry with empty statistics writes only its endpointID.
  st.ClientStats.push_back({"e", ""});
  EXPECT_EQ(st.ToJSON(), R"({"downloadFolderSizeInBytes":1048576,"clientStats":[{"endpointID":"e"}]})");
  auto back = Statistics::FromJSON(st.ToJSON());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value(), st);
  EXPECT_EQ(Transaction{"t1"}.ToJSON(), R"({"transactionID":"t1"})");
  EXPECT_EQ(strfmt::Format("%+v", Transaction{"t1"}), "{TransactionID:t1}");
}

// Decode failures name the value's JSON type, the key and the wanted type.
TEST(RecordDecoding, TypeErrorTexts) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"bool for text", R"({"checksum":true})", "json: cannot unmarshal boolean into field checksum of type string"},
      {"fraction for int", R"({"serveCount":1.5})", "json: cannot unmarshal number into field serveCount of type int64"},
      {"too large for int", R"({"httpStatus":9223372036854775808})",
       "json: cannot unmarshal number into field httpStatus of type int64"},
      {"text for bool", R"({"deleted":"yes"})", "json: cannot unmarshal string into field deleted of type bool"},
      {"number for time", R"({"downloadTimeStampUTC":1})",
       "json: cannot unmarshal number into field downloadTimeStampUTC of type time"},
      {"array for object", "[1]", "json: cannot unmarshal array into an object"},
  };
  for (const auto& c : cases) {
    auto got = PackageDetails::FromJSON(c.text);
    EXPECT_EQ(got.error().Text(), c.want) << c.name;
  }
  // An element of the wrong type inside a list is reported under the list's key, with object as
  // the wanted type.
  auto list = Statistics::FromJSON(R"({"hostedPackages":[{"checksum":"a"},7]})");
  EXPECT_EQ(list.error().Text(), "json: cannot unmarshal number into field hostedPackages of type object");
  // The null for checksum is accepted and leaves it empty. The key "Checksum" matches no field, so
  // it is skipped without any error.
  auto ok = PackageDetails::FromJSON(R"({"checksum":null,"serveCount":3,"Checksum":"x"})");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value().ServeCount, 3);
  EXPECT_EQ(ok.value().Checksum, "");  // keys match exactly
}

}  // namespace
}  // namespace fenwary::gateway
