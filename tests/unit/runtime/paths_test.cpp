#include "common/runtime/paths.h"

#include <gtest/gtest.h>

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
}

}  // namespace
}  // namespace fenwary
