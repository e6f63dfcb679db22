#include "common/runtime/header_fields.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace fenwary::text {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs All(const HeaderFields& h) {
  Pairs out;
  for (const auto [name, value] : h) out.emplace_back(name, value);
  return out;
}

TEST(HeaderFieldsTest, OrderCaseAndReplacement) {
  HeaderFields h;
  h.Add("endpointID", "e1");
  h.Add("X-One", "1");
  h.Add("x-one", "2");
  h.Add("Host", "h");
  EXPECT_EQ(h.Get("ENDPOINTID"), "e1");
  EXPECT_EQ(h.Find("x-ONE"), "1");
  EXPECT_EQ(h.Values("X-ONE"), (std::vector<std::string>{"1", "2"}));
  EXPECT_FALSE(h.Has("Missing"));
  EXPECT_EQ(h.Get("Missing"), "");

  // Set drops every earlier value and appends; names keep their spelling.
  h.Set("X-ONE", "3");
  EXPECT_EQ(All(h), (Pairs{{"endpointID", "e1"}, {"Host", "h"}, {"X-ONE", "3"}}));
  h.Del("host");
  EXPECT_EQ(All(h), (Pairs{{"endpointID", "e1"}, {"X-ONE", "3"}}));
  h.clear();
  EXPECT_TRUE(h.empty());
  h.Add("A", "");
  EXPECT_TRUE(h.Has("a"));
  EXPECT_EQ(All(h), (Pairs{{"A", ""}}));
}

TEST(HeaderFieldsTest, CanonicalNamesWhenAsked) {
  HeaderFields h(HeaderFields::Names::Canonical);
  h.Add("content-type", "a");
  h.Set("x-a-b", "b");
  h.Add("bad header", "c");
  EXPECT_EQ(All(h), (Pairs{{"Content-Type", "a"}, {"X-A-B", "b"}, {"bad header", "c"}}));
}

// Values survive the rewrites that removals cause, also when a value is
// set from a view into the same container.
TEST(HeaderFieldsTest, StorageRewritesKeepEveryValue) {
  HeaderFields h;
  const std::string big(700, 'v');
  for (int i = 0; i < 50; ++i) {
    h.Add("Keep-" + std::to_string(i), std::to_string(i));
    h.Add("Drop", big);
    h.Del("Drop");
  }
  ASSERT_EQ(h.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(h.Get("keep-" + std::to_string(i)), std::to_string(i));

  h.Add("Big", big);
  h.Add("Big", big);
  h.Set("Copy", h.Find("Big"));
  h.Set("Big", h.Find("Big"));
  EXPECT_EQ(h.Get("Copy"), big);
  EXPECT_EQ(h.Values("Big"), (std::vector<std::string>{big}));
  EXPECT_EQ(h.Get("Keep-49"), "49");
}

// A new name is only appended: views into the container may be its name or
// value even when the storage has to grow for it.
TEST(HeaderFieldsTest, AddAndSetFromOwnViewsWhileGrowing) {
  HeaderFields h;
  h.Add("Seed", std::string(40, 's'));
  for (int i = 0; i < 40; ++i) {
    const std::string name = "N" + std::to_string(i);
    if (i % 2 == 0) {
      h.Add(name, h.Find("Seed"));
    } else {
      h.Set(name, h.Find("Seed"));
    }
    h.Set("Seed", h.Find("seed"));  // present: replaced, moved to the end
  }
  ASSERT_EQ(h.size(), 41u);
  EXPECT_EQ(h[40].name, "Seed");
  for (const auto [name, value] : h) EXPECT_EQ(value, std::string(40, 's')) << name;
}

}  // namespace
}  // namespace fenwary::text
