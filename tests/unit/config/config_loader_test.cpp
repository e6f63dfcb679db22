/*
 * Tests decoding and loading of the JSON configuration. A table drives DecodeConfig through field
 * mapping, key letter case, duplicate keys, nulls, trailing text, log level parsing and type
 * errors. ParseStrAttributesToInt64 is checked for its two numeric string fields and their
 * defaults. LoadConfigTest runs LoadConfig and ReloadConfig in a temporary tree with bin as the
 * working directory and captures the process logger. It checks the default download folder, path
 * normalisation, clamping of values with WARN lines, keeping the published record on failure, and
 * the named-pipe settings that follow the loaded record.
 */
#include "src/config/config_loader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>

#include "common/logger/logger.h"

namespace fenwary::config {
namespace {

namespace fs = std::filesystem;

// One decode case: the input text, whether decoding must succeed, and an optional check run on the
// decoded record.
struct DecodeCase {
  const char* name;
  std::string json;
  bool ok;
  std::function<void(const model::Config&)> check;
};

TEST(DecodeConfigTest, Table) {
  // Unknown keys are skipped, even with nested values. maxAllowedSizeInMB and
  // oldDownloadsToKeepInDays must be JSON strings, and integer fields must be JSON integers within
  // int64, so 1.0, 1e3 and 2^63 fail. A wrong type in any duplicate key fails, even when a later
  // duplicate is valid. Invalid UTF-8, an empty or blank input, a truncated object, and an array
  // or string at the top all fail. A top-level null decodes to an all-zero record.
  const std::vector<DecodeCase> cases = {
      {"full record",
       R"({"pluginPath":{"shutdown":"/s","reloadConfig":"/r","statistics":"/st","purging":"/p"},
           "agentPath":{"data":"/errors"},
           "brokerPath":{"brokerErrorsPath":"be","brokerStatisticsPath":"bs"},
           "logLevel":"TRACE","maxLogFileSizeInMB":5,"oldLogFileToKeep":3,"downloadPath":"dl",
           "hostname":"127.0.0.1","port":8090,"downloadRetry":3,"downloadRetryDelayInSeconds":10,
           "maxConcurrentRequests":50,"oldDownloadsToKeepInDays":"7","maxAllowedSizeInMB":"100",
           "dBSyncTimeInSeconds":30,"primaryHeaders":["Authorization","Cookie"],
           "enableSecDescOnNamedPipe":true,"DefaultChecksumAlgo":"SHA256","unknown":{"x":[1,2]}})",
       true,
       [](const model::Config& c) {
         EXPECT_EQ(c.PluginPath.Shutdown, "/s");
         EXPECT_EQ(c.PluginPath.ReloadConfig, "/r");
         EXPECT_EQ(c.PluginPath.Statistics, "/st");
         EXPECT_EQ(c.PluginPath.Purging, "/p");
         EXPECT_EQ(c.AgentPath.Data, "/errors");
         EXPECT_EQ(c.BrokerPath.BrokerErrorsPath, "be");
         EXPECT_EQ(c.BrokerPath.BrokerStatisticsPath, "bs");
         EXPECT_EQ(c.LogLevel, logger::TRACE());
         EXPECT_EQ(c.MaxLogFileSizeInMB, 5);
         EXPECT_EQ(c.OldLogFileToKeep, 3);
         EXPECT_EQ(c.DownloadPath, "dl");
         EXPECT_EQ(c.Hostname, "127.0.0.1");
         EXPECT_EQ(c.Port, 8090);
         EXPECT_EQ(c.DownloadRetry, 3);
         EXPECT_EQ(c.DownloadRetryDelayInSeconds, 10);
         EXPECT_EQ(c.MaxConcurrentRequests, 50);
         EXPECT_EQ(c.OldDownloadsToKeepInDays, "7");
         EXPECT_EQ(c.MaxAllowedSizeInMB, "100");
         EXPECT_EQ(c.DBSyncTimeInSeconds, 30);
         EXPECT_EQ(c.PrimaryHeaders, (std::vector<std::string>{"Authorization", "Cookie"}));
         EXPECT_TRUE(c.EnableSecDescOnNamedPipe);
         EXPECT_EQ(c.DefaultChecksumAlgo, "SHA256");
         EXPECT_TRUE(c.EnableRangeRequests);  // on unless switched off
         // When absent, scrubbing runs every 24 hours at 50 MB per second.
         EXPECT_EQ(c.ScrubIntervalInHours, 24);
         EXPECT_EQ(c.ScrubReadRateInMBPerSecond, 50);
       }},
      {"scrub interval in fractions of hours and read rate",
       R"({"scrubIntervalInHours":0.001,"scrubReadRateInMBPerSecond":2.5})", true,
       [](const model::Config& c) {
         // Scrub settings are doubles, so fractions of an hour are kept.
         EXPECT_DOUBLE_EQ(c.ScrubIntervalInHours, 0.001);
         EXPECT_DOUBLE_EQ(c.ScrubReadRateInMBPerSecond, 2.5);
       }},
      {"scrubbing switched off", R"({"scrubIntervalInHours":0})", true,
       [](const model::Config& c) { EXPECT_EQ(c.ScrubIntervalInHours, 0); }},
      {"range requests switched off", R"({"enableRangeRequests":false})", true,
       [](const model::Config& c) { EXPECT_FALSE(c.EnableRangeRequests); }},
      {"range requests null keeps them on", R"({"enableRangeRequests":null})", true,
       [](const model::Config& c) { EXPECT_TRUE(c.EnableRangeRequests); }},
      {"keys in other letter cases", R"({"PORT":1,"downloadpath":"x","PLUGINPATH":{"SHUTDOWN":"/s"},"defaultchecksumalgo":"MD5"})",
       true,
       [](const model::Config& c) {
         // Keys match whatever their letter case, at the top level and inside nested records.
         // Among duplicates the last one wins, including duplicates that differ only in case.
         EXPECT_EQ(c.Port, 1);
         EXPECT_EQ(c.DownloadPath, "x");
         EXPECT_EQ(c.PluginPath.Shutdown, "/s");
         EXPECT_EQ(c.DefaultChecksumAlgo, "MD5");
       }},
      {"later duplicate wins", R"({"port":1,"Port":2})", true,
       [](const model::Config& c) { EXPECT_EQ(c.Port, 2); }},
      {"later exact duplicate wins", R"({"port":1,"port":2,"port":3})", true,
       [](const model::Config& c) { EXPECT_EQ(c.Port, 3); }},
      {"duplicates among keys that look alike", R"({"port":1,"port":2,"port\u00011":"x","port\u00012":"y"})", true,
       [](const model::Config& c) { EXPECT_EQ(c.Port, 2); }},
      {"nested duplicate", R"({"pluginPath":{"shutdown":"/a","shutdown":"/b"}})", true,
       [](const model::Config& c) { EXPECT_EQ(c.PluginPath.Shutdown, "/b"); }},
      {"nulls leave zero", R"({"port":null,"hostname":null,"pluginPath":null,"primaryHeaders":null,"logLevel":null,"enableSecDescOnNamedPipe":null})",
       true,
       [](const model::Config& c) {
         // A null leaves each field at its zero value. This includes the log level, whose name
         // stays empty, whereas a level of the wrong type or spelling falls back to INFO.
         EXPECT_EQ(c.Port, 0);
         EXPECT_EQ(c.Hostname, "");
         EXPECT_TRUE(c.PrimaryHeaders.empty());
         EXPECT_EQ(c.LogLevel.name, "");
         EXPECT_FALSE(c.EnableSecDescOnNamedPipe);
       }},
      {"top-level null", "null", true, [](const model::Config& c) { EXPECT_EQ(c.Port, 0); }},
      {"trailing text ignored", R"({"port":7} garbage {{{)", true, [](const model::Config& c) { EXPECT_EQ(c.Port, 7); }},
      {"second value ignored", R"({"port":7}{"port":8})", true, [](const model::Config& c) { EXPECT_EQ(c.Port, 7); }},
      {"logLevel lower case", R"({"logLevel":"debug"})", true,
       [](const model::Config& c) { EXPECT_EQ(c.LogLevel, logger::DEBUG()); }},
      {"logLevel with inner blanks", R"({"logLevel":" debug "})", true,
       [](const model::Config& c) { EXPECT_EQ(c.LogLevel, logger::INFO()); }},
      {"logLevel number", R"({"logLevel":50})", true,
       [](const model::Config& c) { EXPECT_EQ(c.LogLevel, logger::INFO()); }},
      {"logLevel object", R"({"logLevel":{"a":"DEBUG"}})", true,
       [](const model::Config& c) { EXPECT_EQ(c.LogLevel, logger::INFO()); }},
      // The level is read from the text as written: an escaped letter is no level word.
      {"logLevel escaped", R"({"logLevel":"\u0044EBUG"})", true,
       [](const model::Config& c) { EXPECT_EQ(c.LogLevel, logger::INFO()); }},
      {"logLevel nested key is not the level", R"({"x":{"logLevel":"trace"},"logLevel":"warn"})", true,
       [](const model::Config& c) { EXPECT_EQ(c.LogLevel, logger::WARN()); }},
      {"negative zero port", R"({"port":-0})", true, [](const model::Config& c) { EXPECT_EQ(c.Port, 0); }},
      {"largest int64", R"({"port":9223372036854775807})", true,
       [](const model::Config& c) { EXPECT_EQ(c.Port, INT64_MAX); }},
      {"null list element", R"({"primaryHeaders":["a",null]})", true,
       [](const model::Config& c) { EXPECT_EQ(c.PrimaryHeaders, (std::vector<std::string>{"a", ""})); }},
      {"empty input", "", false, nullptr},
      {"blank input", "  \n", false, nullptr},
      {"truncated object", R"({"port":1)", false, nullptr},
      {"string for port", R"({"port":"8090"})", false, nullptr},
      {"fraction for port", R"({"port":80.5})", false, nullptr},
      {"integral float for port", R"({"port":1.0})", false, nullptr},
      {"exponent for port", R"({"port":1e3})", false, nullptr},
      {"port beyond int64", R"({"port":9223372036854775808})", false, nullptr},
      {"number for string key", R"({"hostname":5})", false, nullptr},
      {"wrong type in an earlier duplicate", R"({"port":"x","port":5})", false, nullptr},
      {"wrong type in a later duplicate", R"({"port":5,"port":"x"})", false, nullptr},
      {"wrong type in a nested duplicate", R"({"pluginPath":{"shutdown":1,"shutdown":"/s"}})", false, nullptr},
      {"number for maxAllowedSizeInMB", R"({"maxAllowedSizeInMB":500})", false, nullptr},
      {"string for bool", R"({"enableSecDescOnNamedPipe":"true"})", false, nullptr},
      {"number for enableRangeRequests", R"({"enableRangeRequests":0})", false, nullptr},
      {"string for scrubIntervalInHours", R"({"scrubIntervalInHours":"24"})", false, nullptr},
      {"string for list", R"({"primaryHeaders":"a"})", false, nullptr},
      {"number in list", R"({"primaryHeaders":["a",1]})", false, nullptr},
      {"array for record", R"({"pluginPath":["/s"]})", false, nullptr},
      {"number in record", R"({"agentPath":{"data":1}})", false, nullptr},
      {"array at top", "[1,2]", false, nullptr},
      {"string at top", R"("x")", false, nullptr},
      {"invalid UTF-8", "{\"hostname\":\"\xff\"}", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = DecodeConfig(c.json);
    // ASSERT ends the table at the first case whose outcome differs, and SCOPED_TRACE names that
    // case.
    ASSERT_EQ(r.ok(), c.ok) << r.error().Text();
    if (c.ok && c.check) {
      c.check(r.value());
    }
    // Every failing case must also carry a non-empty error text.
    if (!c.ok) {
      EXPECT_FALSE(r.error().Text().empty());
    }
  }
}

TEST(DecodeConfigTest, DeepNestingDecodesWithoutCrash) {
  // 100000 nested arrays under an unknown key are skipped, and decoding succeeds without running
  // out of stack.
  std::string deep = "{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_TRUE(DecodeConfig(deep).ok());
  // Under logLevel the deep value is not a string, so the level falls back to INFO.
  std::string deepLevel = "{\"logLevel\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  auto r = DecodeConfig(deepLevel);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().LogLevel, logger::INFO());
  // Nesting that is never closed fails.
  EXPECT_FALSE(DecodeConfig("{\"x\":" + std::string(100000, '[')).ok());
}

TEST(ParseStrAttributesTest, Table) {
  struct {
    std::string size, days;
    int64_t wantSize, wantDays;
  } cases[] = {
      {"-1", "", 20000, 40},   {"0", "0", 0, 0},          {"1e3", "x", 20000, 40},
      {"500", "7", 500, 7},    {"+12", "-5", 12, -5},     {" 5", "5 ", 20000, 40},
      {"-2", "-1", -2, 40},    {"9223372036854775807", "9223372036854775808", INT64_MAX, 40},
      {"-9223372036854775808", "", INT64_MIN, 40},        {"+", "-", 20000, 40},
  };
  // Each text is read as a decimal int64 with an optional sign and nothing else. Blanks,
  // exponents, a bare sign, an empty string, a value past int64, or -1 give the default: 20000 for
  // size and 40 for days. Other negatives, such as -2 or -5, are kept, and the full int64 range is
  // accepted.
  for (const auto& c : cases) {
    model::Config in;
    in.MaxAllowedSizeInMB = c.size;
    in.OldDownloadsToKeepInDays = c.days;
    auto out = ParseStrAttributesToInt64(in);
    EXPECT_EQ(out.MaxAllowedSizeInMBInt, c.wantSize) << "size " << c.size;
    EXPECT_EQ(out.OldDownloadsToKeepInDaysInt, c.wantDays) << "days " << c.days;
  }
}

// Collects what the process logger writes.
class CaptureWriter : public logger::Writer {
 public:
  // Appends each write under the mutex, so Text can take a consistent copy while writes go on.
  Error Write(std::string_view bytes) override {
    std::lock_guard<std::mutex> l(mu_);
    text_.append(bytes);
    return {};
  }
  Error Close() override { return {}; }
  std::string Text() {
    std::lock_guard<std::mutex> l(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// A temporary tree <tmp>/agent/bin as working directory; restores the old one.
class LoadConfigTest : public ::testing::Test {
 protected:
  // Routes the process logger to the capture writer before anything loads. mkdtemp replaces the
  // X's with a unique name and returns null on failure.
  void SetUp() override {
    log_ = std::make_shared<CaptureWriter>();
    logger::Get()->SetWriter(log_);
    char tmpl[] = "/tmp/gwcfgXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    bin_ = root_ / "agent" / "bin";
    fs::create_directories(bin_);
    oldCwd_ = fs::current_path();
    // With bin as the working directory, relative paths and the default download folder resolve
    // against it.
    fs::current_path(bin_);
  }
  void TearDown() override {
    // Restores the old working directory before removing the tree the current one points into.
    fs::current_path(oldCwd_);
    fs::remove_all(root_);
  }
  std::string Write(const std::string& name, const std::string& text) {
    auto p = bin_ / name;
    // Overwrites the file on each call; the temporary stream flushes and closes at the end of the
    // statement, before LoadConfig reads the file.
    std::ofstream(p) << text;
    return p.string();
  }
  fs::path root_, bin_, oldCwd_;
  std::shared_ptr<CaptureWriter> log_;
};

TEST_F(LoadConfigTest, DefaultDownloadFolderIsCreatedBesideTheWorkingDirectory) {
  // maxAllowedSizeInMB -1 maps to 20000. With no downloadPath, the default folder
  // agent/plugin/gateway/download, one level above bin, is created.
  auto path = Write("cfg.json", R"({"port":8090,"maxAllowedSizeInMB":"-1"})");
  auto r = LoadConfig(path);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  const auto want = (root_ / "agent" / "plugin" / "gateway" / "download").string();
  EXPECT_EQ(r.value()->DownloadPath, want);
  EXPECT_TRUE(fs::is_directory(want));
  EXPECT_EQ(r.value()->MaxAllowedSizeInMBInt, 20000);
  EXPECT_EQ(r.value()->OldDownloadsToKeepInDaysInt, 40);
  // A successful load publishes the record through model::SafeConfig and keeps the file path in
  // SConfigPath.
  EXPECT_EQ(model::SafeConfig().Get(), r.value());
  EXPECT_EQ(SConfigPath, path);
}

TEST_F(LoadConfigTest, GivenDownloadPathIsMadeAbsoluteNotCreated) {
  // Relative paths resolve against the working directory and are normalised: ./dl//x/ becomes
  // bin/dl/x, and doubled or trailing slashes go. A folder that is given explicitly is not
  // created.
  for (auto [written, want] : {std::pair<std::string, fs::path>{"./dl//x/", bin_ / "dl" / "x"},
                               {"../plugin/gateway/download", root_ / "agent" / "plugin" / "gateway" / "download"},
                               {"/srv//pkgs/", "/srv/pkgs"}}) {
    auto r = LoadConfig(Write("cfg.json", R"({"downloadPath":")" + written + R"("})"));
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r.value()->DownloadPath, want.string()) << written;
  }
  EXPECT_FALSE(fs::exists(bin_ / "dl"));
  EXPECT_FALSE(fs::exists(root_ / "agent" / "plugin"));
}

TEST_F(LoadConfigTest, ValuesThatWouldOverflowAreBroughtIntoRange) {
  // 3660 days in seconds, 316224000, the bound used for time fields.
  constexpr int64_t kTenYears = int64_t{3660} * 86400;
  // Time fields are clamped to plus or minus kTenYears. Log size and the size limit are capped at
  // 1048576 MB, and log files and days to keep at 3660. A negative days value becomes 40, and
  // downloadRetry below 1 becomes 1. The scrub interval is raised to one minute and the read rate
  // to 1. Each change logs a WARN line. A negative size limit, an interval of 0 and a rate of -1
  // are kept without warning.
  struct Case {
    const char* name;
    std::string json;
    std::function<void(const model::Config&)> check;
    const char* warn;  // part of the WARN line, or "" for none
    bool retryAsWritten = false;  // else "downloadRetry" 2 unless the case sets it
  } cases[] = {
      {"in range", R"({"dBSyncTimeInSeconds":30,"oldDownloadsToKeepInDays":"0","maxAllowedSizeInMB":"-1"})",
       [](const model::Config& c) {
         EXPECT_EQ(c.DBSyncTimeInSeconds, 30);
         EXPECT_EQ(c.OldDownloadsToKeepInDaysInt, 0);
         EXPECT_EQ(c.MaxAllowedSizeInMBInt, 20000);
       },
       ""},
      {"sync interval", R"({"dBSyncTimeInSeconds":10000000000})",
       [&](const model::Config& c) { EXPECT_EQ(c.DBSyncTimeInSeconds, kTenYears); },
       "dBSyncTimeInSeconds 10000000000 is out of range; using 316224000"},
      {"retry delay both ways", R"({"downloadRetryDelayInSeconds":-9223372036854775807})",
       [&](const model::Config& c) { EXPECT_EQ(c.DownloadRetryDelayInSeconds, -kTenYears); }, "downloadRetryDelayInSeconds"},
      {"log size", R"({"maxLogFileSizeInMB":9000000000000})",
       [](const model::Config& c) { EXPECT_EQ(c.MaxLogFileSizeInMB, 1048576); }, "maxLogFileSizeInMB"},
      {"log age", R"({"oldLogFileToKeep":200000})",
       [](const model::Config& c) { EXPECT_EQ(c.OldLogFileToKeep, 3660); }, "oldLogFileToKeep"},
      {"size limit", R"({"maxAllowedSizeInMB":"99999999999"})",
       [](const model::Config& c) { EXPECT_EQ(c.MaxAllowedSizeInMBInt, 1048576); }, "maxAllowedSizeInMB"},
      {"negative size limit stays: no limit", R"({"maxAllowedSizeInMB":"-2"})",
       [](const model::Config& c) { EXPECT_EQ(c.MaxAllowedSizeInMBInt, -2); }, ""},
      {"negative age to keep", R"({"oldDownloadsToKeepInDays":"-5"})",
       [](const model::Config& c) { EXPECT_EQ(c.OldDownloadsToKeepInDaysInt, 40); },
       "oldDownloadsToKeepInDays -5 is negative; using 40"},
      {"age to keep", R"({"oldDownloadsToKeepInDays":"100000"})",
       [](const model::Config& c) { EXPECT_EQ(c.OldDownloadsToKeepInDaysInt, 3660); }, "oldDownloadsToKeepInDays"},
      // Fewer than one attempt would leave clients waiting for ever.
      {"no retry setting", R"({"port":8090})", [](const model::Config& c) { EXPECT_EQ(c.DownloadRetry, 1); },
       "downloadRetry 0 is out of range; using 1", true},
      {"negative retries", R"({"downloadRetry":-4})", [](const model::Config& c) { EXPECT_EQ(c.DownloadRetry, 1); },
       "downloadRetry -4 is out of range; using 1"},
      {"one attempt", R"({"downloadRetry":1})", [](const model::Config& c) { EXPECT_EQ(c.DownloadRetry, 1); }, ""},
      {"scrub interval below a minute", R"({"scrubIntervalInHours":1e-12})",
       [](const model::Config& c) { EXPECT_DOUBLE_EQ(c.ScrubIntervalInHours, 1.0 / 60); },
       "scrubIntervalInHours 1e-12 is out of range; using 0.016666666666666666"},
      {"scrub read rate below 1", R"({"scrubReadRateInMBPerSecond":1e-300})",
       [](const model::Config& c) { EXPECT_EQ(c.ScrubReadRateInMBPerSecond, 1); },
       "scrubReadRateInMBPerSecond 1e-300 is out of range; using 1"},
      {"scrubbing off and the default rate keep their meaning",
       R"({"scrubIntervalInHours":0,"scrubReadRateInMBPerSecond":-1})",
       [](const model::Config& c) {
         EXPECT_EQ(c.ScrubIntervalInHours, 0);
         EXPECT_EQ(c.ScrubReadRateInMBPerSecond, -1);
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = log_->Text().size();
    std::string json = c.json;
    // Unless the case asks for downloadRetry as written, 2 is inserted after the opening brace so
    // the retry clamp does not warn in every case.
    if (!c.retryAsWritten && json.find("\"downloadRetry\"") == std::string::npos) {
      json.insert(1, R"("downloadRetry":2,)");
    }
    // downloadPath d is always added, ahead of downloadRetry, so no default folder is made.
    json.insert(1, R"("downloadPath":"d",)");
    auto r = LoadConfig(Write("cfg.json", json));
    ASSERT_TRUE(r.ok()) << r.error().Text();
    c.check(*r.value());
    const std::string logged = log_->Text().substr(before);
    // A case with a warning must log a WARN line holding its text after the fixed prefix. A case
    // without one must log no WARN at all after the before offset.
    if (*c.warn) {
      EXPECT_NE(logged.find(std::string("WARN   configuration value ") + c.warn), std::string::npos) << logged;
    } else {
      EXPECT_EQ(logged.find("WARN"), std::string::npos) << logged;
    }
  }
}

TEST_F(LoadConfigTest, UncreatableDefaultFolderFails) {
  // A plain file named gateway blocks creation of the default folder, so loading fails and the
  // mkdir error is logged.
  fs::create_directories(root_ / "agent" / "plugin");
  std::ofstream(root_ / "agent" / "plugin" / "gateway") << "a file in the way";
  auto r = LoadConfig(Write("cfg.json", "{}"));
  EXPECT_FALSE(r.ok());
  EXPECT_NE(log_->Text().find("ReadingConfigFailed failed to initialize Default Gateway DownloadPath mkdir "),
            std::string::npos)
      << log_->Text();
}

TEST_F(LoadConfigTest, FailuresKeepThePublishedRecord) {
  auto path = Write("cfg.json", R"({"port":1,"downloadPath":"d"})");
  auto first = LoadConfig(path);
  ASSERT_TRUE(first.ok());

  // Empty text, a wrong type and a truncated object each make ReloadConfig of the same path fail,
  // and the previously published record stays in place.
  for (const char* bad : {"", "{\"port\":\"x\"}", "{"}) {
    Write("cfg.json", bad);
    auto r = ReloadConfig();
    EXPECT_FALSE(r.ok()) << bad;
    EXPECT_EQ(model::SafeConfig().Get(), first.value()) << bad;
  }
  EXPECT_NE(log_->Text().find("ReadingConfigFailed reading configuration from JSON (" + path + ") failed: "),
            std::string::npos)
      << log_->Text();
  // A missing file also fails, and port 1 stays published.
  fs::remove(path);
  EXPECT_FALSE(ReloadConfig().ok());
  EXPECT_EQ(model::SafeConfig().Get()->Port, 1);

  Write("cfg.json", R"({"port":2,"downloadPath":"d"})");
  // A valid reload publishes a new record. The first one still holds port 1, so reloading replaces
  // the published pointer rather than changing the old record in place.
  auto again = ReloadConfig();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(model::SafeConfig().Get()->Port, 2);
  EXPECT_EQ(first.value()->Port, 1);  // the old record is untouched
}

TEST_F(LoadConfigTest, DirectoryAsConfigFails) {
  // A directory or a missing file as the path both fail.
  EXPECT_FALSE(LoadConfig(bin_.string()).ok());
  EXPECT_FALSE(LoadConfig((bin_ / "missing.json").string()).ok());
}

TEST_F(LoadConfigTest, SecurityDescriptorFollowsThePublishedRecord) {
  ASSERT_TRUE(LoadConfig(Write("a.json", R"({"downloadPath":"d","enableSecDescOnNamedPipe":true})")).ok());
  // With enableSecDescOnNamedPipe set, the pipe settings carry a fixed descriptor string. After
  // loading a record without it, every field is empty or zero, so the settings follow the latest
  // loaded record.
  EXPECT_EQ(NamedPipesSecurityConfig().SecurityDescriptor, "D:P(A;OICI;GA;;;SY)");
  ASSERT_TRUE(LoadConfig(Write("b.json", R"({"downloadPath":"d"})")).ok());
  auto pc = NamedPipesSecurityConfig();
  EXPECT_EQ(pc.SecurityDescriptor, "");
  EXPECT_FALSE(pc.MessageMode);
  EXPECT_EQ(pc.InputBufferSize, 0);
  EXPECT_EQ(pc.OutputBufferSize, 0);
}

}  // namespace
}  // namespace fenwary::config
