#include "common/runtime/error.h"

#include <gtest/gtest.h>

#include "common/runtime/strfmt.h"

namespace fenwary {
namespace {

// Every coded error outside the agent channel is one plain form: its text is
// printed as given by every verb, and its code word is asked for separately.
TEST(Errors, PlainAndCodedForms) {
  struct Case {
    const char* name;
    Error err;
    std::string text;
    std::string code;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"plain", Error::New("disk full"), "disk full", "", ErrorKind::kOther},
      {"plain with kind", Error::New(ErrorKind::kNotFound, "record not found"), "record not found", "",
       ErrorKind::kNotFound},
      {"code and message joined", CodedText("FailedCreatePipes", "failed to create named pipe: /p"),
       "FailedCreatePipes failed to create named pipe: /p", "FailedCreatePipes", ErrorKind::kOther},
      {"code word with kind", Error::Coded(ErrorKind::kOffline, "ErrClientOffline", "ErrClientOffline : refused"),
       "ErrClientOffline : refused", "ErrClientOffline", ErrorKind::kOffline},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.Text(), c.text) << c.name;
    EXPECT_EQ(c.err.Code(), c.code) << c.name;
    EXPECT_EQ(c.err.Kind(), c.kind) << c.name;
    EXPECT_EQ(strfmt::Format("%v|%+v|%s", c.err, c.err, c.err), c.text + "|" + c.text + "|" + c.text) << c.name;
  }
  EXPECT_EQ(strfmt::Format("%v", Error()), "<nil>");
}

}  // namespace
}  // namespace fenwary
