/*
 * Tests the checksum services against known digests, both in one pass over a stream and fed in
 * pieces to a hasher. Also covers the rules Validate uses to compare expected digest text, how a
 * failing stream is reported, lookup of types by name and JSON, the text forms of Type, and the
 * choice of service by type and by name. Calc wraps GetService and Calculate over an in-memory
 * stream.
 */
#include "common/checksum/checksum.h"

#include <gtest/gtest.h>

#include <sstream>
#include <streambuf>

#include "common/runtime/strfmt.h"
#include "src/checksum/checksum.h"

namespace fenwary::checksum {
namespace {

// Returns the hex digest text; a failed lookup or calculation is recorded as a test failure before
// value() is read.
std::string Calc(const Type& t, const std::string& data) {
  auto svc = GetService(t);
  EXPECT_TRUE(svc.ok());
  std::istringstream in(data);
  auto got = svc.value()->Calculate(in);
  EXPECT_TRUE(got.ok()) << got.error().Text();
  return got.value();
}

TEST(ChecksumTest, DigestsMatchPublishedVectors) {
  const std::string million(1000000, 'a');  // spans several read blocks
  struct {
    const Type& type;
    std::string input;
    const char* want;
  } cases[] = {
      {MD5(), "", "d41d8cd98f00b204e9800998ecf8427e"},
      {MD5(), "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {MD5(), "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {SHA1(), "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {SHA1(), "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {SHA1(), million, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {SHA256(), "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {SHA256(), million, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {NONE(), "abc", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Calc(c.type, c.input), c.want) << c.type.Name << " of " << c.input.size() << " bytes";
    // NONE gives an empty digest through its service but has no streaming hasher, so this case
    // ends here.
    if (c.type == NONE()) {
      EXPECT_FALSE(NewHasher(c.type).ok());
      continue;
    }
    // Fed in uneven pieces, the streaming form gives the same digest.
    auto h = NewHasher(c.type);
    ASSERT_TRUE(h.ok());
    // Slices of 4099 bytes. The million-byte input makes 243 full slices and a last one of 3943
    // bytes, so block boundaries fall at uneven offsets. An empty input makes no Update call, and
    // Sum must still give the empty-input digest.
    for (size_t off = 0; off < c.input.size(); off += 4099) {
      ASSERT_TRUE(h.value()->Update(std::string_view(c.input).substr(off, 4099)).ok());
    }
    EXPECT_EQ(h.value()->Sum().value(), c.want) << c.type.Name << " streamed";
  }
}

TEST(ChecksumTest, ValidateComparisonRules) {
  const std::string md5abc = "900150983cd24fb0d6963f7d28e17f72";
  const std::string sha1abc = "a9993e364706816aba3e25717850c26c9cd0d89d";
  const std::string sha256abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  auto upper = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  // MD5 accepts surrounding blanks and upper case. SHA1 and SHA256 accept upper case, but
  // surrounding blanks or a trailing newline give ErrChecksumInvalid. A wrong digest of the right
  // form fails validation, and NONE passes any expected text.
  struct {
    const Type& type;
    std::string expected;
    bool ok;
    const char* err;
  } cases[] = {
      {MD5(), md5abc, true, ""},
      {MD5(), "  " + upper(md5abc) + " \n", true, ""},
      {MD5(), "00000000000000000000000000000000", false, "Checksum validation failed"},
      {SHA1(), upper(sha1abc), true, ""},
      {SHA1(), sha1abc + "\n", false, "ErrChecksumInvalid"},
      {SHA256(), upper(sha256abc), true, ""},
      {SHA256(), "  " + upper(sha256abc) + " \n", false, "ErrChecksumInvalid"},
      {NONE(), "", true, ""},
      {NONE(), "anything", true, ""},
  };
  for (const auto& c : cases) {
    std::istringstream in("abc");
    auto got = GetService(c.type).value()->Validate(in, c.expected);
    // Success counts only as a present, true value, and then the error text must be empty.
    EXPECT_EQ(got.has_value() && got.value(), c.ok) << c.type.Name << " " << c.expected;
    EXPECT_EQ(got.error().Text(), c.err) << c.type.Name << " " << c.expected;
  }
}

// A stream whose reads fail after a few bytes.
struct FailingBuf : std::streambuf {
  // The first refill hands out the four bytes; every later one throws, so reading fails part way
  // through the stream.
  int calls = 0;
  char data[4] = {'a', 'b', 'c', 'd'};
  int_type underflow() override {
    if (calls++ > 0) throw std::runtime_error("disk gone");
    setg(data, data, data + 4);
    return traits_type::to_int_type(data[0]);
  }
};

TEST(ChecksumTest, ReadFailureIsReported) {
  for (const Type* t : {&MD5(), &SHA256()}) {
    FailingBuf buf;
    std::istream in(&buf);
    auto got = GetService(*t).value()->Validate(in, "x");
    ASSERT_FALSE(got.ok()) << t->Name;
    // On failure the value can still be read and is false; rfind at position 0 checks that the
    // error text begins with the fixed prefix.
    EXPECT_FALSE(got.value());
    EXPECT_EQ(got.error().Text().rfind("Checksum cannot be Calculated from downloaded component, Err : ", 0), 0u)
        << got.error().Text();
  }
}

TEST(ChecksumTest, TypesByNameAndJSON) {
  // GetType trims blanks and ignores letter case. An unknown spelling such as SHA-256, or an empty
  // name, gives NONE.
  EXPECT_EQ(GetType("  sha256 "), SHA256());
  EXPECT_EQ(GetType("md5"), MD5());
  EXPECT_EQ(GetType("Sha1"), SHA1());
  EXPECT_EQ(GetType("SHA-256"), NONE());
  EXPECT_EQ(GetType(""), NONE());
  EXPECT_EQ(TypeToJSON(SHA1()), "\"SHA1\"");
  EXPECT_EQ(TypeFromJSON(" \"sha1\" "), SHA1());
  EXPECT_EQ(TypeFromJSON("3"), NONE());
  EXPECT_EQ(TypeFromJSON("\"none\""), NONE());
  // A default-built Type does not compare equal to NONE.
  EXPECT_FALSE(Type{} == NONE());
  // The third field prints as stored, so the quotes around MD5 belong to its value text, as the
  // unquoted v of the hand-built Type below shows. %+v gives the labelled form and %v the plain
  // one.
  EXPECT_EQ(MD5().ToString(), "{2 MD5 \"MD5\"}");
  EXPECT_EQ(MD5().ToStringFields(), "{order:2 Name:MD5 value:\"MD5\"}");
  EXPECT_EQ(strfmt::Format("checksum %+v|%v", SHA256(), Type{-1, "x", ""}),
            "checksum {order:4 Name:SHA256 value:\"SHA256\"}|{-1 x }");
  EXPECT_EQ(strfmt::Format("%+v", Type{-12, "", "v"}), "{order:-12 Name: value:v}");
}

TEST(ChecksumTest, ServiceSelection) {
  // GetService rejects a default Type with ErrUnsupportedChecksumType.
  auto zero = GetService(Type{});
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().Text(), "ErrUnsupportedChecksumType");
  // By name: NONE, empty and unknown names all give MD5.
  for (const char* name : {"", "NONE", "bogus", "md5"}) {
    EXPECT_EQ(CalculateText(*checksumchoice::GetService(name), "abc").value(),
              "900150983cd24fb0d6963f7d28e17f72")
        << name;
  }
  // A known name other than MD5 selects its own service, here SHA1.
  EXPECT_EQ(CalculateText(*checksumchoice::GetService("sha1"), "abc").value(),
            "a9993e364706816aba3e25717850c26c9cd0d89d");
}

}  // namespace
}  // namespace fenwary::checksum
