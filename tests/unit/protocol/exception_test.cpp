/*
 * Tests coded errors. New puts a code over an inner error, and As gets the coded error back from
 * an Error, or null for a plain one. strfmt writes coded errors in four ways: %+v gives the code,
 * then stack frames, then the inner text; %v adds the data map and keeps one frame; %s gives only
 * the code line; %d gives nothing. A nested coded error prints its own detail, and the stack is
 * cut at 32 frames.
 */
#include "common/protocol/exception.h"

#include <gtest/gtest.h>

#include <regex>

#include "common/runtime/strfmt.h"

namespace fenwary::exception {
namespace {

// Counts stack frames by counting "\t\t" pairs, because every frame's function line starts with
// two tabs. The search starts again two bytes past each match.
int CountFrames(const std::string& s) {
  int n = 0;
  for (size_t p = s.find("\t\t"); p != std::string::npos; p = s.find("\t\t", p + 2)) ++n;
  return n;
}

TEST(ExceptionTest, CodeIsTheErrorText) {
  Error e = New("ErrGatewayMsgListener", Error::New("bad method"));
  auto* ex = As(e);
  ASSERT_NE(ex, nullptr);
  EXPECT_EQ(ex->Error(), "ErrGatewayMsgListener");
  EXPECT_EQ(ex->GetErrorCode(), "ErrGatewayMsgListener");
  EXPECT_EQ(e.Text(), "ErrGatewayMsgListener");
  EXPECT_EQ(ex->GetInnerError().Text(), "bad method");
  EXPECT_TRUE(ex->GetData().empty());
  EXPECT_EQ(As(Error::New("plain")), nullptr);
}

TEST(ExceptionTest, DetailedFormatHasCodeStackAndInner) {
  Error e = New("ErrX", Error::New("the cause"));
  // The regex below needs at least one frame between the code line and the cause line.
  std::string s = strfmt::Format("%+v", e);
  // code, then frames of "\t\t<function>\n\t<file>:<line>\n", then the inner text.
  std::regex form("ErrX\n(\t\t[^\n]+\n\t[^\n]+:[0-9]+\n)+the cause\n");
  EXPECT_TRUE(std::regex_match(s, form)) << s;
  // The first frame is the function that made the error.
  std::string first = s.substr(s.find("\t\t") + 2);
  EXPECT_NE(first.substr(0, first.find('\n')).find("DetailedFormatHasCodeStackAndInner"), std::string::npos) << s;
  EXPECT_NE(s.find("exception_test.cpp:"), std::string::npos) << s;
}

TEST(ExceptionTest, PlainAndShortFormats) {
  Error e = NewWithData("ErrX", Error::New("the cause"), {{"k", "v"}});
  std::string plain = strfmt::Format("%v", e);
  EXPECT_TRUE(std::regex_match(plain, std::regex("ErrX\n\tdata-map\\[k:v\\]\n\t\t[^\n]+\n\t[^\n]+:[0-9]+\nthe cause\n")))
      << plain;
  EXPECT_EQ(CountFrames(plain), 1);
  EXPECT_EQ(strfmt::Format("%s", e), "ErrX\n");
  // %d is not a text verb for coded errors, so nothing goes between the brackets.
  EXPECT_EQ(strfmt::Format("[%d]", e), "[]");
  std::string detailed = strfmt::Format("%+v", e);
  EXPECT_EQ(detailed.rfind("ErrX\n\tdata-map[k:v]\n\t\t", 0), 0u) << detailed;
}

TEST(ExceptionTest, NestedCodedErrorShowsItsOwnDetail) {
  Error inner = New("ErrInner");
  Error outer = New("ErrOuter", inner);
  std::string s = strfmt::Format("%+v", outer);
  EXPECT_EQ(s.rfind("ErrOuter\n", 0), 0u);
  // The inner coded error shows up again after a line feed, with its own code and its own frames.
  EXPECT_NE(s.find("\nErrInner\n\t\t"), std::string::npos) << s;
  EXPECT_EQ(s.back(), '\n');
}

// noinline and the empty asm keep each recursion level as a real frame. Deep(50) therefore has
// more than 51 frames on its stack, more than the cap.
[[gnu::noinline]] Error Deep(int n) {
  if (n == 0) return New("ErrDeep");
  Error e = Deep(n - 1);
  asm volatile("" ::: "memory");  // keep the recursion a real call chain
  return e;
}

TEST(ExceptionTest, StackHoldsAtMost32Frames) {
  std::string s = strfmt::Format("%+v", Deep(50));
  // However deep the call chain, only 32 frames are printed.
  EXPECT_EQ(CountFrames(s), 32) << s;
}

}  // namespace
}  // namespace fenwary::exception
