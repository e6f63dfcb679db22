/*
 * Tests the application frame: the single-line version JSON built from the build values, the
 * metadata cached by GetMetadata, and how CreateForTest splits a command line into the default
 * action, a command or an option. BuildValuesTest saves the global VersionInfo and CompiledOn
 * strings, restores them afterwards, and clears the metadata cache on both sides. Any test that
 * changes those globals must use it, or the changed or cached values reach later tests.
 */
#include "common/app/app.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

namespace fenwary::appframe {
namespace {

TEST(VersionTest, JsonHasTheBuildValuesInFieldOrder) {
  std::ostringstream out;
  // WriteVersion returns an Error that is false on success. The output must be one line with no
  // trailing newline.
  ASSERT_FALSE(WriteVersion(out));
  const std::string text = out.str();
  ASSERT_FALSE(text.empty());
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(text.find('\n'), std::string::npos);

  // ordered_json keeps keys in document order, so the key list checks the field order as well as
  // which fields are present.
  auto j = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "file_version", "product_version", "lastModifiedOn",
                                            "build_sha", "compiled_on", "running_since"}));
  EXPECT_EQ(j["name"], "fenwary-gateway-plugin.exe");
  // The file version has four parts and the product version three.
  EXPECT_EQ(j["file_version"], "1.0.375.0");
  EXPECT_EQ(j["product_version"], "1.0.375");
  EXPECT_EQ(j["lastModifiedOn"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(j["build_sha"], "");
  EXPECT_EQ(j["compiled_on"], "2025-12-08T17:24:50Z");
  // running_since differs on every run, so only its RFC 3339 form is checked.
  EXPECT_TRUE(ParseRFC3339(j["running_since"].get<std::string>()).ok());
  // The prefix check also confirms the compact form, with no spaces after the separators.
  EXPECT_EQ(text.rfind(R"({"name":"fenwary-gateway-plugin.exe","file_version":"1.0.375.0",)", 0), 0u) << text;
}

TEST(VersionTest, MetadataIsCachedWithItsStartTime) {
  auto a = GetMetadata();
  auto b = GetMetadata();
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  // Equal start times across both calls show that the metadata is computed once and then reused.
  EXPECT_EQ(a->RunningSince, b->RunningSince);
  EXPECT_EQ(a->FixedFileInfo.FileType, "01");
  EXPECT_EQ(a->FixedFileInfo.ProductVersion.Patch, 375);
  EXPECT_EQ(a->StringFileInfo.Description, "fenwary-gateway-plugin");
  EXPECT_FALSE(a->StringFileInfo.Copyright.empty());
  EXPECT_FALSE(a->StringFileInfo.ProductName.empty());
  // CreateVersion gives the same JSON on each call, including running_since.
  auto v1 = CreateVersion(), v2 = CreateVersion();
  EXPECT_EQ(v1->ToJSON(), v2->ToJSON());
}

// Restores the build values and the cache after a test that changes them.
class BuildValuesTest : public ::testing::Test {
 protected:
  // ResetMetadataForTest drops the cache, so the next GetMetadata reads the current globals. It
  // runs in both SetUp and TearDown so that no test sees a cache built from another test's values.
  void SetUp() override {
    info_ = VersionInfo;
    compiled_ = CompiledOn;
    ResetMetadataForTest();
  }
  void TearDown() override {
    VersionInfo = info_;
    CompiledOn = compiled_;
    ResetMetadataForTest();
  }
  std::string info_, compiled_;
};

TEST_F(BuildValuesTest, UnparsableCompileTimeFallsBackToTheStartTime) {
  // When CompiledOn cannot be parsed, the metadata uses RunningSince in its place rather than
  // failing.
  CompiledOn = "yesterday";
  auto md = GetMetadata();
  ASSERT_TRUE(md.ok());
  EXPECT_EQ(md->CompiledOn, md->RunningSince);
}

TEST_F(BuildValuesTest, BadVersionRecordIsReportedOnceAndLeavesTheRestFilled) {
  // The lower-case "stringfileinfo" key still fills StringFileInfo.Filename, so these keys match
  // regardless of case. The string "one" for major is a type error.
  VersionInfo = R"({"stringfileinfo":{"originalfilename":"x.exe"},"FixedFileInfo":{"FileVersion":{"major":"one"}}})";
  // The first call returns the decode error together with the partly filled value. The second call
  // returns that cached value as ok, so the error is reported only once.
  auto first = GetMetadata();
  EXPECT_FALSE(first.ok());
  EXPECT_EQ(first.value().StringFileInfo.Filename, "x.exe");
  auto second = GetMetadata();
  EXPECT_TRUE(second.ok());
  EXPECT_EQ(second->StringFileInfo.Filename, "x.exe");
}

TEST_F(BuildValuesTest, CreateVersionReportsTheDecodeErrorOnFirstUse) {
  // The truncated text makes the first CreateVersion fail.
  VersionInfo = "{";
  EXPECT_FALSE(CreateVersion().ok());
}

struct FrameCase {
  const char* name;
  std::vector<std::string> argv;
  bool wantRun;                       // the default action ran
  std::vector<std::string> wantArgs;  // its positional arguments
  bool wantErr;
  const char* wantOut;  // substring of the frame's output
};

TEST(FrameTest, ArgumentHandling) {
  // As these cases show, the first positional argument ends option parsing, and so does "--".
  // Version and help act as commands only in the first position. An unknown hyphenated first
  // argument fails with "Incorrect Usage.".
  const std::vector<FrameCase> cases = {
      {"five arguments", {"prog", "cfg.json", "log", "a", "b", "c"}, true, {"cfg.json", "log", "a", "b", "c"}, false, ""},
      {"no arguments", {"prog"}, true, {}, false, ""},
      {"empty first argument", {"prog", "", "log"}, true, {"", "log"}, false, ""},
      {"options after the first positional are arguments", {"prog", "cfg", "-x", "--help"}, true, {"cfg", "-x", "--help"}, false, ""},
      {"double hyphen ends options", {"prog", "--", "-cfg"}, true, {"-cfg"}, false, ""},
      {"Version later is an argument", {"prog", "cfg", "Version"}, true, {"cfg", "Version"}, false, ""},
      {"Version command", {"prog", "Version"}, false, {}, false, "\"file_version\":\"1.0.375.0\""},
      {"help option", {"prog", "-h"}, false, {}, false, "Version"},
      {"help command", {"prog", "help"}, false, {}, false, "Binary Version Information"},
      {"version option", {"prog", "--version"}, false, {}, false, "fenwary-gateway-plugin version 1.0.375\n"},
      {"unknown option", {"prog", "-x", "cfg"}, false, {}, true, "Incorrect Usage."},
      {"first argument with a hyphen is an option", {"prog", "-cfg.json"}, false, {}, true, "Incorrect Usage."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool ran = false;
    std::vector<std::string> got;
    std::ostringstream out;
    // CreateForTest runs the frame on argv with the lambda as its default action and writes its
    // output to out.
    Error err = CreateForTest(
        [&](const std::vector<std::string>& args) {
          ran = true;
          got = args;
          return Error();
        },
        c.argv, out);
    EXPECT_EQ(ran, c.wantRun);
    if (c.wantRun) {
      EXPECT_EQ(got, c.wantArgs);
    }
    EXPECT_EQ(static_cast<bool>(err), c.wantErr) << err.Text();
    // An empty wantOut always matches, because find("") returns 0.
    EXPECT_NE(out.str().find(c.wantOut), std::string::npos) << out.str();
  }
}

TEST(FrameTest, HelpNamesTheProgramAsRunAndItsArguments) {
  std::ostringstream out;
  // The fourth argument is the argument text shown in the usage line. Help must print the name
  // without .exe, even though the version JSON's name has it.
  Error err = CreateForTest([](const std::vector<std::string>&) { return Error::New("must not run"); },
                            {"prog", "--help"}, out, "<config file> <log file>");
  EXPECT_FALSE(err) << err.Text();
  EXPECT_NE(out.str().find("Usage: fenwary-gateway-plugin [OPTIONS] <config file> <log file>\n"), std::string::npos)
      << out.str();
  EXPECT_EQ(out.str().find(".exe"), std::string::npos) << out.str();
}

TEST(FrameTest, ActionErrorPassesThroughUnchanged) {
  std::ostringstream out;
  Error want = Error::New("boom");
  Error got = CreateForTest([&](const std::vector<std::string>&) { return want; }, {"prog", "cfg"}, out);
  // Comparing shared() checks that the very same error object comes back, not a copy with equal
  // text.
  EXPECT_EQ(got.shared(), want.shared());
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace fenwary::appframe
