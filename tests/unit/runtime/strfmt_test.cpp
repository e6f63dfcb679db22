/*
 * Checks strfmt::Format verb by verb against literal expected text: %v uses a type's ToString and
 * %+v its ToStringFields, lists print in brackets and maps as map[key:value ...], a null Error
 * prints as <nil>, and missing or surplus arguments are marked inline rather than dropped. Text
 * inside arguments, percent signs included, is printed as given and never read as a format.
 * FormatEscapedTo is then checked to turn control bytes inside arguments into backslash escapes
 * while the format's own line breaks and Verbatim arguments pass through.
 */
#include "common/runtime/strfmt.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace fenwary {
namespace {

// Gives %v and %+v two different texts to choose from: ToString for the plain verb, ToStringFields
// with field names for %+v, as the case "{a 3} {Name:a Size:3}" shows.
struct Rec {
  std::string Name;
  int Size;
  std::string ToString() const { return "{" + Name + " " + std::to_string(Size) + "}"; }
  std::string ToStringFields() const { return "{Name:" + Name + " Size:" + std::to_string(Size) + "}"; }
};

TEST(StrfmtTest, Verbs) {
  Rec r{"a", 3};
  std::vector<std::string> list{"x", "y"};
  // Built with "b" first; std::map orders its keys, so the wanted text lists a:1 before b:2.
  std::map<std::string, int> m{{"b", 2}, {"a", 1}};
  struct Case {
    std::string got, want;
  } cases[] = {
      {strfmt::Format("plain"), "plain"},
      {strfmt::Format("%d%%", 42), "42%"},
      {strfmt::Format("%s|%v", std::string("s"), "v"), "s|v"},
      {strfmt::Format("%q", "a\"b\n"), "\"a\\\"b\\n\""},
      {strfmt::Format("%v %+v", r, r), "{a 3} {Name:a Size:3}"},
      {strfmt::Format("%v", list), "[x y]"},
      {strfmt::Format("%v", m), "map[a:1 b:2]"},
      {strfmt::Format("%v %v", true, -7LL), "true -7"},
      {strfmt::Format("%v", Error::New("boom")), "boom"},
      {strfmt::Format("%v", Error()), "<nil>"},
      {strfmt::Format("%v and %v", 1), "1 and %!v(MISSING)"},
      {strfmt::Format("%v", 1, 2), "1%!(EXTRA 2)"},
      {strfmt::Format("%v", std::chrono::milliseconds(350)), "350ms"},
      {strfmt::Format("%s", "100%"), "100%"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(StrfmtTest, ArgumentTextIsNotReinterpreted) {
  // The %20 inside the error's text must come out unchanged; a second formatting pass over the
  // result would read it as a verb.
  EXPECT_EQ(strfmt::Format("%s : %v", "ErrClientOffline", Error::New("GET \"x%20y\": refused")),
            "ErrClientOffline : GET \"x%20y\": refused");
}

TEST(StrfmtTest, EscapedFormattingShowsTheControlsOfArgumentsOnly) {
  // Wraps FormatEscapedTo, which appends into an output string, so each case can be compared as a
  // returned value.
  const auto escaped = [](std::string_view fmt, const auto&... a) {
    std::string out;
    strfmt::FormatEscapedTo(out, fmt, a...);
    return out;
  };
  // Holds real line breaks; wrapped in strfmt::Verbatim below, it must keep them while the plain
  // %v argument in the same call has its newline escaped.
  const std::string stack = "frame 1\nframe 2";
  struct Case {
    std::string got, want;
  } cases[] = {
      {escaped("path %s refused", std::string("/file/\r\nFORGED line")), "path /file/\\r\\nFORGED line refused"},
      {escaped("%v|%s", "tab\there", std::string("nul\0bell\x07-del\x7f", 14), 3),
       "tab\\there|nul\\x00bell\\x07-del\\x7f%!(EXTRA 3)"},
      // Controls past the first eight-byte words, and printable bytes above 0x7f kept.
      {escaped("%s", "0123456789abcdef\x1b[31m\xc3\xa9"), "0123456789abcdef\\x1b[31m\xc3\xa9"},
      {escaped("%v", Error::New("upstream said:\r\nbye")), "upstream said:\\r\\nbye"},
      // The format's own line breaks and a Verbatim argument stay.
      {escaped("panic: %v\n%s", "x\ny", strfmt::Verbatim{stack}), "panic: x\\ny\nframe 1\nframe 2"},
      {escaped("%q", "a\nb"), "\"a\\nb\""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  // Plain formatting is unchanged.
  EXPECT_EQ(strfmt::Format("%s", "a\nb"), "a\nb");
}

}  // namespace
}  // namespace fenwary
