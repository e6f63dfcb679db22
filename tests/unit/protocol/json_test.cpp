/*
 * Tests the JSON output over nlohmann ordered_json. Serialize writes to a Writer with three-space
 * indentation and a final line feed, Marshal gives compact text, and WriteByteStream gives the
 * same bytes as Serialize. AppendString escapes one string. Failures come back as errors with the
 * code ErrJSONFailedToSerialize and the cause kept as the inner error.
 */
#include "common/protocol/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "common/protocol/exception.h"

namespace fenwary::json {
namespace {

using nlohmann::ordered_json;

// Keys are added out of alphabetical order, so the output shows that insertion order is kept.
// There are also characters that get escaped and two empty containers.
ordered_json Sample() {
  ordered_json v = ordered_json::object();
  v["zeta"] = "a<b>&c";
  v["alpha"] = 12;
  v["list"] = ordered_json::array({1, "x", true, nullptr});
  v["empty"] = ordered_json::object();
  v["none"] = ordered_json::array();
  v["nested"] = {{"k", -3}};
  return v;
}

TEST(JsonTest, SerializeIndentsByThreeBlanksKeepsOrderAndEndsWithLineFeed) {
  protocol::StringWriter w;
  ASSERT_FALSE(Serialize(w, Sample()));
  EXPECT_EQ(w.str(),
            "{\n"
            "   \"zeta\": \"a\\u003cb\\u003e\\u0026c\",\n"
            "   \"alpha\": 12,\n"
            "   \"list\": [\n"
            "      1,\n"
            "      \"x\",\n"
            "      true,\n"
            "      null\n"
            "   ],\n"
            "   \"empty\": {},\n"
            "   \"none\": [],\n"
            "   \"nested\": {\n"
            "      \"k\": -3\n"
            "   }\n"
            "}\n");
}

// Compact output uses the same escapes and key order, with no blanks and no final line feed.
TEST(JsonTest, MarshalIsCompact) {
  auto s = Marshal(Sample());
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s.value(),
            R"({"zeta":"a\u003cb\u003e\u0026c","alpha":12,"list":[1,"x",true,null],"empty":{},"none":[],"nested":{"k":-3}})");
}

TEST(JsonTest, StringEscapes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"q\"b\\", R"("q\"b\\")"},
      {"l\nr\rt\t", R"("l\nr\rt\t")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"bad\xff", R"("bad\ufffd")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendString(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(JsonTest, FailuresAreCoded) {
  protocol::StringWriter w;
  // NaN cannot be written as JSON. The outer error carries the code, and the inner error says
  // "unsupported value".
  Error err = Serialize(w, ordered_json(std::nan("")));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "ErrJSONFailedToSerialize");
  EXPECT_NE(exception::As(err)->GetInnerError().Text().find("unsupported value"), std::string::npos);

  struct FailingWriter : protocol::Writer {
    Error Write(std::string_view) override { return Error::New("disk full"); }
  } fw;
  // A writer failure gets the same code, with the writer's error kept as the inner error.
  err = Serialize(fw, ordered_json(1));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "ErrJSONFailedToSerialize");
  EXPECT_EQ(exception::As(err)->GetInnerError().Text(), "disk full");
}

TEST(JsonTest, WriteByteStreamMatchesSerializeBeyondOneBuffer) {
  ordered_json v = ordered_json::array();
  // 2000 items make the output larger than 4096 bytes, which the test checks below.
  for (int i = 0; i < 2000; ++i) v.push_back("item-" + std::to_string(i));
  protocol::StringWriter w;
  ASSERT_FALSE(Serialize(w, v));
  auto bytes = WriteByteStream(v);
  ASSERT_TRUE(bytes.ok());
  EXPECT_GT(bytes.value().size(), 4096u);
  EXPECT_EQ(bytes.value(), w.str());
}

}  // namespace
}  // namespace fenwary::json
