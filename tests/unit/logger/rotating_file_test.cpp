// The size-rotating log file: opening, appending, rotation names, gzip
// compression and pruning in the background, and rotation through a logger.
#include "common/logger/rotating_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <fstream>

#include "tests/unit/logger/test_support.h"

namespace fenwary::logger {
namespace {

using testing::FilesIn;
using testing::LoggerTest;
using testing::ReadFile;

// Returns "<unreadable>" when the file cannot be opened, so a comparison fails instead of the test
// crashing.
std::string Gunzip(const std::string& path) {
  gzFile f = gzopen(path.c_str(), "rb");
  if (f == nullptr) return "<unreadable>";
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(f);
  return out;
}

void WriteText(const std::string& path, const std::string& text, int mode) {
  // The temporary stream is flushed and closed at the end of this statement, before chmod sets the
  // exact mode.
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

class RotatingFileTest : public LoggerTest {
 protected:
  // A fixed umask of 022 makes the 0755 folder modes predictable. TearDown restores the old mask
  // before the base TearDown runs.
  void SetUp() override { oldMask_ = ::umask(022); }
  void TearDown() override {
    ::umask(oldMask_);
    LoggerTest::TearDown();
  }
  RotatingFileOptions Options(const std::string& dir, int64_t maxBytes) {
    RotatingFileOptions o;
    o.Filename = dir + "/app.log";
    o.MaxBytes = maxBytes;
    // Rotation names read testing::FakeNow, so SetFakeTime decides each backup's stamp.
    o.Now = [] { return testing::FakeNow(); };
    return o;
  }
  mode_t oldMask_ = 022;
};

TEST_F(RotatingFileTest, CreatesMissingFoldersAndFileOnFirstWrite) {
  const std::string root = NewDir("rf-create");
  RotatingFileOptions o = Options(root + "/a/b", 100);
  RotatingFile f(o);
  // Construction alone creates neither the folders nor the file.
  EXPECT_FALSE(std::filesystem::exists(o.Filename));  // nothing before the first write
  // Write returns an error value, empty on success.
  ASSERT_FALSE(f.Write("hello\n"));
  EXPECT_EQ(ReadFile(o.Filename), "hello\n");
  EXPECT_EQ(testing::Mode(o.Filename), 0600);
  EXPECT_EQ(testing::Mode(root + "/a"), 0755);
  EXPECT_EQ(testing::Mode(root + "/a/b"), 0755);
}

TEST_F(RotatingFileTest, AppendsWhenTheWriteFitsAndRotatesFirstWhenNot) {
  const std::string dir = NewDir("rf-existing");
  // 4999999 ns truncates to millisecond 004 in the backup name app-<date>T<hh-mm-ss>.<ms>.log.
  testing::SetFakeTime(Time::FromCivil(2025, 1, 31, 9, 5, 3, 4999999));
  RotatingFileOptions o = Options(dir, 20);
  o.Compress = false;
  WriteText(o.Filename, "old\n", 0640);
  {
    RotatingFile f(o);
    // The existing file is opened for append, not truncated.
    ASSERT_FALSE(f.Write("fits\n"));  // 4 + 5 <= 20
  }
  EXPECT_EQ(ReadFile(o.Filename), "old\nfits\n");
  EXPECT_EQ(FilesIn(dir), std::vector<std::string>{"app.log"});

  RotatingFile f(o);
  // The write is checked before writing, and the file is rotated first so the line is not split.
  ASSERT_FALSE(f.Write("does not fit!!\n"));  // 9 + 15 > 20
  EXPECT_EQ(FilesIn(dir), (std::vector<std::string>{"app-2025-01-31T09-05-03.004.log", "app.log"}));
  EXPECT_EQ(ReadFile(dir + "/app-2025-01-31T09-05-03.004.log"), "old\nfits\n");
  EXPECT_EQ(ReadFile(o.Filename), "does not fit!!\n");
  // The new file takes the mode of the file just rotated away, not 0600.
  EXPECT_EQ(testing::Mode(o.Filename), 0640);  // the moved file's mode
}

TEST_F(RotatingFileTest, RotatedFilesAreCompressedInTheBackground) {
  const std::string dir = NewDir("rf-gzip");
  testing::SetFakeTime(Time::FromCivil(2025, 12, 8, 17, 24, 50, 120000000));
  RotatingFile f(Options(dir, 10));
  // Exactly 10 bytes fit the 10-byte limit; only "abc" (13 > 10) forces rotation.
  ASSERT_FALSE(f.Write("0123456789"));
  ASSERT_FALSE(f.Write("abc"));
  const std::string gz = dir + "/app-2025-12-08T17-24-50.120.log.gz";
  // Compression runs in the background, so the test polls until the uncompressed backup is
  // replaced by the .gz.
  ASSERT_TRUE(testing::Eventually([&] {
    return FilesIn(dir) == std::vector<std::string>{"app-2025-12-08T17-24-50.120.log.gz", "app.log"};
  })) << ::testing::PrintToString(FilesIn(dir));
  EXPECT_EQ(Gunzip(gz), "0123456789");
  EXPECT_EQ(testing::Mode(gz), 0600);
  EXPECT_EQ(ReadFile(dir + "/app.log"), "abc");
}

TEST_F(RotatingFileTest, RotationsInOneMillisecondKeepEveryBackup) {
  const std::string dir = NewDir("rf-samems");
  testing::SetFakeTime(Time::FromCivil(2025, 1, 1, 0, 0, 0, 4000000));
  RotatingFileOptions o = Options(dir, 4);
  o.Compress = false;
  RotatingFile f(o);
  // At a limit of 4, each write after the first rotates. Three rotations in the same millisecond
  // are named .004, .005 and .006 rather than overwriting one another.
  for (const char* s : {"aaaa", "bbbb", "cccc", "dddd"}) ASSERT_FALSE(f.Write(s));
  EXPECT_EQ(FilesIn(dir), (std::vector<std::string>{
                              "app-2025-01-01T00-00-00.004.log", "app-2025-01-01T00-00-00.005.log",
                              "app-2025-01-01T00-00-00.006.log", "app.log"}));
  EXPECT_EQ(ReadFile(dir + "/app-2025-01-01T00-00-00.006.log"), "cccc");
  EXPECT_EQ(ReadFile(dir + "/app.log"), "dddd");
}

TEST_F(RotatingFileTest, PrunesBeyondBackupCountAndAge) {
  const std::string dir = NewDir("rf-prune");
  const Time start = Time::FromCivil(2025, 3, 1, 12, 0, 0);
  testing::SetFakeTime(start);
  // A backup from long ago, an unrelated file and a look-alike with a bad stamp.
  WriteText(dir + "/app-2025-01-01T00-00-00.000.log.gz", "old", 0600);
  WriteText(dir + "/other.log", "keep", 0600);
  WriteText(dir + "/app-notastamp.log", "keep", 0600);
  RotatingFileOptions o = Options(dir, 4);
  o.MaxBackups = 2;
  o.MaxAgeDays = 30;
  RotatingFile f(o);
  // Writes 1 to 4 rotate at seconds 1 to 4. MaxBackups 2 keeps only seconds 3 and 4, and the
  // January backup also exceeds 30 days. Files not matching the backup name pattern are left
  // alone.
  for (int i = 0; i < 5; ++i) {
    testing::SetFakeTime(start.Add(std::chrono::seconds(i)));
    ASSERT_FALSE(f.Write("xxxx"));
  }
  const std::vector<std::string> want = {"app-2025-03-01T12-00-03.000.log.gz",
                                         "app-2025-03-01T12-00-04.000.log.gz", "app-notastamp.log",
                                         "app.log", "other.log"};
  EXPECT_TRUE(testing::Eventually([&] { return FilesIn(dir) == want; }))
      << ::testing::PrintToString(FilesIn(dir));
}

TEST_F(RotatingFileTest, OversizedWriteGoesWholeIntoAFileOfItsOwn) {
  const std::string dir = NewDir("rf-oversize");
  testing::SetFakeTime(Time::FromCivil(2025, 1, 1, 0, 0, 0));
  RotatingFileOptions o = Options(dir, 10);
  o.Compress = false;
  RotatingFile f(o);
  ASSERT_FALSE(f.Write("abc"));
  // 3 + 34 > 10 rotates "abc" away, then the oversized line goes whole into the new file.
  ASSERT_FALSE(f.Write("a line much longer than ten bytes\n"));
  EXPECT_EQ(ReadFile(dir + "/app-2025-01-01T00-00-00.000.log"), "abc");
  EXPECT_EQ(ReadFile(dir + "/app.log"), "a line much longer than ten bytes\n");
}

TEST_F(RotatingFileTest, WritingAfterCloseReopensAndAppends) {
  const std::string dir = NewDir("rf-reopen");
  RotatingFile f(Options(dir, 100));
  ASSERT_FALSE(f.Write("one\n"));
  ASSERT_FALSE(f.Close());
  // Closing an already closed file is not an error.
  ASSERT_FALSE(f.Close());
  // Writing after Close reopens the file and appends.
  ASSERT_FALSE(f.Write("two\n"));
  ASSERT_FALSE(f.Sync());
  EXPECT_EQ(ReadFile(dir + "/app.log"), "one\ntwo\n");
}

TEST_F(RotatingFileTest, LoggerRotatesAtATinyMaxSizeAndLosesNoLine) {
  const std::string dir = NewDir("rf-logger");
  // With a 300-byte megabyte, MaxSize 1 caps each file at 300 bytes.
  SetMegabyteForTest(300);  // MaxSize 1 now means 300 bytes
  Config c;
  c.Name = "tiny";
  c.FileName = dir + "/tiny.log";
  c.MaxSize = 1;
  c.MaxBackups = 50;
  auto log = Create(c).value();
  for (int i = 0; i < 20; ++i) log->Info("tx", "entry number %d of the rotation test", i);

  auto backups = [&] {
    std::vector<std::string> gz;
    for (const auto& n : FilesIn(dir)) {
      if (n == "tiny.log") continue;
      // Any backup not yet compressed empties the result, so Eventually waits for all compression
      // to finish.
      if (n.size() < 3 || n.substr(n.size() - 3) != ".gz") return std::vector<std::string>{};
      gz.push_back(n);
    }
    return gz;
  };
  ASSERT_TRUE(testing::Eventually([&] { return backups().size() >= 5; }))
      << ::testing::PrintToString(FilesIn(dir));
  std::string all;
  for (const auto& n : backups()) {
    EXPECT_THAT(n, ::testing::MatchesRegex(R"(tiny-[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}-[0-9]{2}-[0-9]{2}\.[0-9]{3}\.log\.gz)"));
    const std::string text = Gunzip(dir + "/" + n);
    EXPECT_LE(text.size(), 300u);
    all += text;
  }
  all += ReadFile(c.FileName);
  for (int i = 0; i < 20; ++i) {
    EXPECT_THAT(all, ::testing::HasSubstr("entry number " + std::to_string(i) + " of")) << i;
  }
  // Exactly 20 lines across all files means no entry was lost or written twice during rotation.
  EXPECT_EQ(testing::Lines(all).size(), 20u);
}

}  // namespace
}  // namespace fenwary::logger
