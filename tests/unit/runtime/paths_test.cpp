#include "common/runtime/paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace fenwary {
namespace {

TEST(PathsTest, Clean) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {{"", "."}, {"/", "/"}, {"//a//b/", "/a/b"}, {"/a/./b/../c", "/a/c"},
               {"/../x", "/x"}, {"a/../..", ".."}, {"/file//x", "/file/x"},
               // Already clean, or one step from it: the quick check must not pass these on.
               {"/a/b", "/a/b"}, {"a", "a"}, {"../a", "../a"}, {".", "."}, {"a/", "a"},
               {"/a/.b/c.", "/a/.b/c."}, {"/a/..", "/"}, {"a/.", "a"}, {"./a", "a"},
               {"/a/b/", "/a/b"}, {"a/..b", "a/..b"}, {"a//b", "a/b"}};
  for (auto& c : cases) EXPECT_EQ(paths::Clean(c.in), c.want) << c.in;
}

// Element by element, the plain way: what Clean must agree with.
std::string ReferenceClean(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = std::min(p.find('/', i), p.size());
    std::string_view seg = p.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

TEST(PathsTest, CleanAgreesWithElementwiseCleaningOnEveryShortPath) {
  // Every path of up to 8 characters over "a", "." and "/", which covers
  // each mix of empty, ".", "..", "..." and named elements.
  const char alphabet[] = {'a', '.', '/'};
  std::string p;
  std::function<void(size_t)> walk = [&](size_t left) {
    const std::string want = ReferenceClean(p);
    ASSERT_EQ(paths::Clean(p), want) << p;
    ASSERT_EQ(paths::IsClean(p), want == p) << p;
    if (left == 0) return;
    for (char c : alphabet) {
      p.push_back(c);
      walk(left - 1);
      p.pop_back();
    }
  };
  walk(8);
}

// Joins skip the cleaning pass when the joined text is clean already; the
// result must be the cleaned join of the non-empty parts all the same.
TEST(PathsTest, JoinIsTheCleanedJoinOfTheNonEmptyParts) {
  const char* elems[] = {"", ".", "..", "a", "/", "a/..", "/b/", "../x/.", "//c", "/d", "e/f", "g//", "..h"};
  auto reference = [](std::initializer_list<std::string_view> parts) {
    std::string s;
    for (std::string_view e : parts) {
      if (e.empty()) continue;
      if (!s.empty()) s += '/';
      s += e;
    }
    return s.empty() ? s : ReferenceClean(s);
  };
  for (const char* a : elems) {
    for (const char* b : elems) {
      EXPECT_EQ(paths::Join(a, b), reference({a, b})) << a << " " << b;
      for (const char* c : elems) {
        EXPECT_EQ(paths::Join(a, b, c), reference({a, b, c})) << a << " " << b << " " << c;
        EXPECT_EQ(paths::Join(a, b, c), paths::Join(paths::Join(a, b), c)) << a << " " << b << " " << c;
        for (const char* d : elems) {
          ASSERT_EQ(paths::Join(a, b, c, d), reference({a, b, c, d})) << a << " " << b << " " << c << " " << d;
        }
      }
    }
  }
}

TEST(PathsTest, Containment) {
  struct {
    const char* dir;
    const char* p;
    bool want;
  } cases[] = {{"/data/dl", "/data/dl", true},   {"/data/dl", "/data/dl/x", true},
               {"/data/dl", "/data/dl2/x", false}, {"/data/dl/", "/data/dl/../etc", false},
               {"/", "/etc/hosts", true}};
  for (auto& c : cases) EXPECT_EQ(paths::IsWithin(c.dir, c.p), c.want) << c.dir << " " << c.p;
  EXPECT_TRUE(paths::IsPlainComponent("abc"));
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "a\nb"}) EXPECT_FALSE(paths::IsPlainComponent(bad));
  // Names are checked a word at a time: each byte value at each place of a
  // name two words and more long decides alone.
  for (int c = 0; c < 256; ++c) {
    const bool plain = c != '/' && c != '\\' && c >= 0x20 && c != 0x7f;
    for (size_t at = 0; at < 20; ++at) {
      std::string name(20, 'n');
      name[at] = static_cast<char>(c);
      EXPECT_EQ(paths::IsPlainComponent(name), plain) << c << " at " << at;
    }
  }
}

}  // namespace
}  // namespace fenwary
