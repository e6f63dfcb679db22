// Text lines, level filtering, the registry, Update and SetWriter.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <source_location>
#include <stdexcept>
#include <thread>

#include "common/logger/structured.h"
#include "tests/unit/logger/test_support.h"

namespace fenwary::logger {
namespace {

using testing::LoggerTest;
using testing::RecordingWriter;

// A logger of its own name that writes text to a recording writer.
struct Recorded {
  // Filled from Create's result; the test uses it only after SetWriter has pointed it at w.
  LogPtr log;
  // The test keeps its own reference to this writer so it can read back every line the logger
  // handed over.
  std::shared_ptr<RecordingWriter> w = std::make_shared<RecordingWriter>();
};

// An empty level is left unset on purpose; LevelFilteringTable shows the logger then filters as
// INFO. The service name defaults to the one TextLineLayoutOfARealCall expects in its pattern.
Recorded MakeRecorded(const std::string& name, const LogLevel& level = {},
                      const std::string& service = "GATEWAY-PLUGIN") {
  Config c;
  c.Name = name;
  c.ServiceName = service;
  c.LogLevel = level;
  // DISCARD_DEST keeps Create from opening a log file; SetWriter below redirects the output
  // anyway.
  c.Destination = DISCARD_DEST();
  Recorded r;
  auto res = Create(c);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros only compile in functions returning
  // void.
  EXPECT_TRUE(res.ok()) << res.error().Text();
  r.log = res.value();
  // Output goes to the recording writer only after this call, so every test line is captured.
  r.log->SetWriter(r.w);
  return r;
}

TEST_F(LoggerTest, TextLineLayoutOfARealCall) {
  auto r = MakeRecorded("layout");
  // The Info call sits on the next line, so the caller field must carry exactly this number plus
  // one.
  const int line = __LINE__ + 1;
  r.log->Info("GATEWAY-PLUGIN", "Starting %v", "server");
  auto writes = r.w->writes();
  ASSERT_EQ(writes.size(), 1u);
  // The groups are: 1 to 7 for the UTC stamp with six fraction digits, 8 for the host, then the
  // service and the transaction (both "GATEWAY-PLUGIN" here), 9 for the caller line, then the
  // six-character level name and a space before the message.
  const std::regex re(
      R"(^(\d{4})/(\d{2})/(\d{2}) (\d{2}):(\d{2}):(\d{2})\.(\d{6}) (\S+) GATEWAY-PLUGIN GATEWAY-PLUGIN )"
      R"(logger/logger_test\.cpp:(\d+): INFO   Starting server\n$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(writes[0], m, re)) << writes[0];
  // The host field must equal what process::Hostname gives with "-", the default Filler that
  // CreateWritesDefaultsBack shows.
  EXPECT_EQ(m[8].str(), process::Hostname("-"));
  EXPECT_EQ(std::stoi(m[9].str()), line);
}

struct StampCase {
  Time t;
  std::string want;
};

TEST_F(LoggerTest, TimeStampIsUtcMicroseconds) {
  auto r = MakeRecorded("stamp");
  // Makes the logger read testing::FakeNow, so each SetFakeTime below decides the stamp of the
  // next line.
  SetClockForTest(&testing::FakeNow);
  // Nanoseconds are truncated, not rounded, to microseconds: 4200999 ns gives .004200 and
  // 123456789 gives .123456. Year 1 is zero-padded to four digits, and year 10000 keeps all five.
  const std::vector<StampCase> cases = {
      {Time::FromCivil(2025, 1, 31, 9, 5, 3, 4200999), "2025/01/31 09:05:03.004200 "},
      // Within the same second, into the next one and back to the earlier.
      {Time::FromCivil(2025, 1, 31, 9, 5, 3, 999999000), "2025/01/31 09:05:03.999999 "},
      {Time::FromCivil(2025, 1, 31, 9, 5, 4, 0), "2025/01/31 09:05:04.000000 "},
      {Time::FromCivil(2025, 1, 31, 9, 5, 4, 123456789), "2025/01/31 09:05:04.123456 "},
      {Time::FromCivil(2025, 1, 31, 9, 5, 3, 7000), "2025/01/31 09:05:03.000007 "},
      {Time::FromCivil(1, 1, 1, 0, 0, 0, 0), "0001/01/01 00:00:00.000000 "},
      {Time::FromCivil(10000, 12, 31, 23, 59, 59, 999999999), "10000/12/31 23:59:59.999999 "},
  };
  for (const auto& c : cases) {
    testing::SetFakeTime(c.t);
    r.log->Info("tx", "m");
  }
  auto writes = r.w->writes();
  ASSERT_EQ(writes.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    // Only the stamp prefix is compared, since the rest of each line carries the host and caller.
    EXPECT_EQ(writes[i].substr(0, cases[i].want.size()), cases[i].want);
  }
}

// Everything after the caller field of each written line.
std::vector<std::string> Tails(RecordingWriter& w) {
  std::vector<std::string> out;
  for (const auto& s : w.writes()) {
    // For "...logger_test.cpp:98: INFO   \n" this finds the caller field. The ": " after it ends
    // the line number, so the tail starts at the level name: "INFO   \n".
    const size_t p = s.find(".cpp:");
    const size_t after = s.find(": ", p);
    out.push_back(s.substr(after + 2));
  }
  return out;
}

TEST_F(LoggerTest, MessageBuildingAndLineFeeds) {
  auto r = MakeRecorded("messages");
  // An empty message still ends in one line feed. A message that already ends in one keeps it
  // undoubled, and a line feed inside the format text is kept as is.
  r.log->Info("tx", "");
  r.log->Info("tx", "ends with a line feed\n");
  r.log->Info("tx", "two\nlines");
  // Error and Fatal take a code that is printed before the formatted message.
  r.log->Error("tx", "X", "failed %d", 3);
  // %v prints an Error by its text.
  r.log->Error("GATEWAY-PLUGIN", "ConfigLoadFailed", "failed to load config with error: %v",
               fenwary::Error::New("no such file"));
  r.log->Fatal("tx", "Boom", "at %s", "start");
  // %% in the format is written as a single percent sign.
  r.log->Warn("tx", "100%% sure");
  EXPECT_THAT(Tails(*r.w), ::testing::ElementsAre(
                               "INFO   \n", "INFO   ends with a line feed\n", "INFO   two\nlines\n",
                               "ERROR  X failed 3\n",
                               "ERROR  ConfigLoadFailed failed to load config with error: no such file\n",
                               "FATAL  Boom at start\n", "WARN   100% sure\n"));
  // Fatal only logs: we are still here.
}

TEST_F(LoggerTest, TransactionFieldAndCallerForms) {
  auto r = MakeRecorded("txfield", {}, "svc");
  // An empty transaction leaves its field empty, giving two spaces between the service and the
  // caller.
  r.log->Info("", "empty tx");
  // A default Context supplies no transaction either, so this line looks like the one above.
  r.log->InfoC(contextutil::Context(), "from a context");
  // The depth argument does not move the caller away from this statement.
  r.log->InfoWithLevel("tx", 3, "deeper");
  auto writes = r.w->writes();
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_THAT(writes[0], ::testing::HasSubstr(" svc  logger/logger_test.cpp:"));
  EXPECT_THAT(writes[1], ::testing::HasSubstr(" svc  logger/logger_test.cpp:"));
  // The call depth is accepted; the caller stays the statement itself.
  EXPECT_THAT(writes[2], ::testing::HasSubstr(" svc tx logger/logger_test.cpp:"));
}

TEST_F(LoggerTest, TextsFromOutsideCannotBreakTheLine) {
  auto r = MakeRecorded("forged", {}, "svc");
  // The CR LF arrives through an argument and is written as the four characters \r\n, so the
  // planted text cannot begin a line of its own.
  r.log->Warn("GATEWAY-PLUGIN", "Requested path %s refused", "/file/\r\n2025/01/31 forged INFO   planted");
  // The transaction field is escaped the same way.
  r.log->Info("endpoint\r\nfake", "ok %d", 1);
  auto writes = r.w->writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_THAT(writes[0], ::testing::EndsWith(
                             "WARN   Requested path /file/\\r\\n2025/01/31 forged INFO   planted refused\n"));
  EXPECT_THAT(writes[1], ::testing::HasSubstr(" svc endpoint\\r\\nfake logger/logger_test.cpp:"));
  // Each write carries exactly one line feed, its terminator.
  for (const auto& w : writes) EXPECT_EQ(std::count(w.begin(), w.end(), '\n'), 1) << w;
}

TEST_F(LoggerTest, LevelFilteringTable) {
  // Which of Fatal, Error, Warn, Info, Debug, Trace write at each level.
  struct Case {
    const char* name;
    LogLevel level;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"unset", LogLevel{}, "FEWI"}, {"OFF", OFF(), ""},         {"FATAL", FATAL(), "F"},
      {"ERROR", ERROR(), "FE"},      {"WARN", WARN(), "FEW"},     {"INFO", INFO(), "FEWI"},
      {"DEBUG", DEBUG(), "FEWID"},   {"TRACE", TRACE(), "FEWIDT"},
  };
  for (const auto& c : cases) {
    auto r = MakeRecorded(std::string("filter-") + c.name, c.level);
    r.log->Fatal("tx", "F", "");
    r.log->Error("tx", "E", "");
    r.log->Warn("tx", "W");
    r.log->Info("tx", "I");
    r.log->Debug("tx", "D");
    r.log->Trace("tx", "T");
    r.log->TraceC(contextutil::Context(), "T");
    r.log->DebugWithLevel("tx", 1, "D");
    std::string got;
    // Tails start with the six-character level name and a space, so index 7 is the first character
    // of each call's code or message, which is set to its level's letter.
    for (const auto& t : Tails(*r.w)) got += t.substr(7, 1);
    std::string want = c.want;
    // TraceC and DebugWithLevel run after Trace, so at TRACE the result is "FEWIDTTD" and at DEBUG
    // it is "FEWIDD".
    if (want.find('T') != std::string::npos) want += "T";
    if (want.find('D') != std::string::npos) want += "D";
    EXPECT_EQ(got, want) << c.name;
    // LogLevel() reports INFO when the configured level is unset.
    EXPECT_EQ(r.log->LogLevel(), c.level.name.empty() ? INFO() : c.level) << c.name;
  }
}

TEST_F(LoggerTest, FilteredCallDoesNotFormat) {
  struct Counting {
    int* n;
    // Counts every time the logger formats this argument.
    std::string ToString() const {
      ++*n;
      return "x";
    }
  };
  int formatted = 0;
  auto r = MakeRecorded("noformat", WARN());
  r.log->Info("tx", "%v", Counting{&formatted});
  // Info is below WARN, so the arguments were never formatted.
  EXPECT_EQ(formatted, 0);
  // At the enabled level the argument is formatted exactly once.
  r.log->Warn("tx", "%v", Counting{&formatted});
  EXPECT_EQ(formatted, 1);
}

TEST_F(LoggerTest, LevelAndDestinationJsonWords) {
  struct LevelCase {
    std::string raw;
    LogLevel want;
  };
  // Level words must be quoted JSON strings. Surrounding blanks and letter case are ignored.
  // Unknown words, bare words, numbers, null and empty input all fall back to INFO.
  for (const auto& c : std::vector<LevelCase>{{"\"WARN\"", WARN()},
                                               {"  \"warn\"\n", WARN()},
                                               {"\"wArN\"", WARN()},
                                               {"\"off\"", OFF()},
                                               {"\"Trace\"", TRACE()},
                                               {"\"verbose\"", INFO()},
                                               {"WARN", INFO()},
                                               {"30", INFO()},
                                               {"null", INFO()},
                                               {"", INFO()}}) {
    EXPECT_EQ(LevelFromJSON(c.raw), c.want) << c.raw;
  }
  struct DestCase {
    std::string raw;
    Destination want;
  };
  // Any destination that is not stdout, stderr or discard, including "memory" and numbers, parses
  // as FILE_DEST.
  for (const auto& c : std::vector<DestCase>{{"\"stdout\"", STDOUT_DEST()},
                                              {" \"STDERR\" ", STDERR_DEST()},
                                              {"\"discard\"", DISCARD_DEST()},
                                              {"\"memory\"", FILE_DEST()},
                                              {"\"nowhere\"", FILE_DEST()},
                                              {"2", FILE_DEST()}}) {
    EXPECT_EQ(DestinationFromJSON(c.raw), c.want) << c.raw;
  }
  // The two destinations share an order value yet compare unequal, so equality looks at more than
  // the order.
  EXPECT_NE(MEMORY_DEST(), STDOUT_DEST());
  EXPECT_EQ(MEMORY_DEST().order, STDOUT_DEST().order);
  for (const auto* l : {&OFF(), &FATAL(), &ERROR(), &WARN(), &INFO(), &DEBUG(), &TRACE()}) {
    // Every level name is six characters wide, which keeps the message column aligned.
    EXPECT_EQ(l->name.size(), 6u) << l->value;
  }
}

TEST_F(LoggerTest, CreateWritesDefaultsBack) {
  Config c;
  c.Name = "defaults";
  // A destination that is not one of the known ones is replaced by FILE_DEST in the stored config.
  c.Destination = Destination{9, "\"ELSEWHERE\""};
  auto res = Create(c);
  ASSERT_TRUE(res.ok());
  // ConfigOf returns the config with the defaults Create filled in.
  const Config got = ConfigOf(*res.value());
  EXPECT_EQ(got.Destination, FILE_DEST());
  // The default file is <scratch>/bin/agent-<Name>.log.
  EXPECT_EQ(got.FileName, testing::Scratch() + "/bin/agent-defaults.log");
  EXPECT_EQ(got.MaxSize, 20);
  EXPECT_EQ(got.MaxAge, 30);
  EXPECT_EQ(got.MaxBackups, 5);
  EXPECT_EQ(got.ServiceName, "agent");
  EXPECT_EQ(got.Filler, "-");
  EXPECT_EQ(got.LogFormat, "Text");
  // The stored level stays unset while LogLevel() answers INFO.
  EXPECT_TRUE(got.LogLevel.name.empty());
  EXPECT_EQ(res.value()->LogLevel(), INFO());
}

TEST_F(LoggerTest, FileNameRuleStripsBlanksFromOtherLoggerNames) {
  Config c;
  c.Name = "my service";
  auto res = Create(c);
  ASSERT_TRUE(res.ok());
  // Blanks are dropped from the name: "my service" becomes agent-myservice.log.
  EXPECT_EQ(ConfigOf(*res.value()).FileName, testing::Scratch() + "/bin/agent-myservice.log");
  res.value()->Info("tx", "hello");
  // The line really lands in that file, carrying the default service "agent".
  EXPECT_THAT(testing::ReadFile(testing::Scratch() + "/bin/agent-myservice.log"),
              ::testing::HasSubstr(" agent tx logger/logger_test.cpp:"));
}

TEST_F(LoggerTest, GetViaNameCreatesTheProcessLoggerWithDefaults) {
  // An empty name yields the process logger, created with defaults on first use under the name
  // "agent".
  LogPtr log = GetViaName("");
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(Get(), log);
  EXPECT_EQ(GetViaName("agent"), log);
  const Config c = ConfigOf(*log);
  EXPECT_EQ(c.Name, "agent");
  EXPECT_EQ(c.Destination, FILE_DEST());
  // The process logger's file has no name suffix, unlike agent-<Name>.log for other loggers.
  EXPECT_EQ(c.FileName, testing::Scratch() + "/bin/agent.log");
  EXPECT_EQ(c.LogFormat, "Text");
  EXPECT_EQ(log->LogLevel(), INFO());
  log->Debug("tx", "dropped");
  log->Info("tx", "kept");
  const auto text = testing::ReadFile(c.FileName);
  EXPECT_THAT(text, ::testing::HasSubstr("INFO   kept\n"));
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("dropped")));
  // The log file is created readable and writable by its owner only.
  EXPECT_EQ(testing::Mode(c.FileName), 0600);
}

TEST_F(LoggerTest, RegistryNamesAndDuplicates) {
  // Registered on first use of the registry.
  LogPtr discard = GetViaName("Discard-Logger");
  ASSERT_NE(discard, nullptr);
  EXPECT_EQ(ConfigOf(*discard).Destination, DISCARD_DEST());

  Config c;
  c.Name = "dup";
  c.Destination = DISCARD_DEST();
  auto first = Create(c);
  ASSERT_TRUE(first.ok());
  c.Destination = STDOUT_DEST();
  auto second = Create(c);
  // A second Create with the same name fails, but still hands back the existing logger. The first
  // config, including its destination, is left untouched.
  EXPECT_FALSE(second.ok());
  EXPECT_EQ(second.error().Text(), "LoggerAlreadyInitialized for name :: dup and File :: " +
                                       testing::Scratch() + "/bin/agent-dup.log");
  EXPECT_EQ(second.value(), first.value());
  EXPECT_EQ(ConfigOf(*first.value()).Destination, DISCARD_DEST());  // nothing changed
  EXPECT_EQ(GetViaName("dup"), first.value());

  // GetViaName does not create named loggers; an unknown name throws std::logic_error.
  try {
    GetViaName("never-created");
    ADD_FAILURE() << "expected a logic error";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "logger with Name: never-created does not exist");
  }
}

TEST_F(LoggerTest, UpdateCreatesOrReconfiguresInPlace) {
  Config c;
  c.Name = "updated";
  c.Destination = DISCARD_DEST();
  c.LogLevel = WARN();
  // Update on an unknown name creates and registers the logger.
  auto created = Update(c);
  ASSERT_TRUE(created.ok());
  EXPECT_EQ(GetViaName("updated"), created.value());

  const std::string file = NewDir("update") + "/u.log";
  c.Destination = FILE_DEST();
  c.FileName = file;
  c.LogLevel = DEBUG();
  c.ServiceName = "svc2";
  auto updated = Update(c);
  ASSERT_TRUE(updated.ok());
  // A second Update reconfigures the same object in place, so existing pointers see the new
  // destination, file, service and level.
  EXPECT_EQ(updated.value(), created.value());
  updated.value()->Debug("tx", "now debug");
  EXPECT_THAT(testing::ReadFile(file), ::testing::HasSubstr(" svc2 tx logger/logger_test.cpp:"));
  EXPECT_EQ(updated.value()->LogLevel(), DEBUG());
}

TEST_F(LoggerTest, HandedOverWritersAreNeverClosed) {
  const std::string file = NewDir("setwriter") + "/s.log";
  Config c;
  c.Name = "setwriter";
  c.FileName = file;
  auto log = Create(c).value();
  log->Info("tx", "to file 1");

  auto w1 = std::make_shared<RecordingWriter>();
  auto w2 = std::make_shared<RecordingWriter>();
  log->SetWriter(w1);
  log->Info("tx", "to w1");
  log->SetWriter(w2);
  log->Info("tx", "to w2");
  // After two swaps the logger still holds a writer, the last one given.
  EXPECT_NE(log->GetWriter(), nullptr);
  // Update sends text back to the configured file.
  ASSERT_TRUE(Update(c).ok());
  log->Info("tx", "to file 2");

  // Swapping writers or calling Update never closes a writer handed over by SetWriter.
  EXPECT_EQ(w1->closes(), 0);
  EXPECT_EQ(w2->closes(), 0);
  ASSERT_EQ(w1->writes().size(), 1u);
  EXPECT_THAT(w1->writes()[0], ::testing::EndsWith("to w1\n"));
  ASSERT_EQ(w2->writes().size(), 1u);
  EXPECT_THAT(w2->writes()[0], ::testing::EndsWith("to w2\n"));
  // The file holds both file lines, so returning to it after Update appends rather than truncates.
  const auto lines = testing::Lines(testing::ReadFile(file));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], ::testing::EndsWith("to file 1\n"));
  EXPECT_THAT(lines[1], ::testing::EndsWith("to file 2\n"));
}

TEST_F(LoggerTest, HostFillerWhenTheHostNameCannotBeRead) {
  // The host name is read when Create runs, while reading is made to fail. It is restored before
  // any line is written, yet both lines keep the filler.
  process::SetHostnameFailsForTest(true);
  Config c;
  c.Name = "nohost";
  c.Destination = DISCARD_DEST();
  auto log = Create(c).value();
  c.Name = "nohost-filler";
  c.Filler = "unknown-host";
  auto log2 = Create(c).value();
  process::SetHostnameFailsForTest(false);
  auto w = std::make_shared<RecordingWriter>();
  log->SetWriter(w);
  log2->SetWriter(w);
  log->Info("tx", "a");
  log2->Info("tx", "b");
  auto writes = w->writes();
  ASSERT_EQ(writes.size(), 2u);
  // Without a Filler the host field falls back to "-".
  EXPECT_THAT(writes[0], ::testing::MatchesRegex(R"(^\S+ \S+ - agent tx .*)"));
  EXPECT_THAT(writes[1], ::testing::MatchesRegex(R"(^\S+ \S+ unknown-host agent tx .*)"));
}

TEST_F(LoggerTest, LinesStayWholeWhileUpdateAndSetWriterRun) {
  Config c;
  c.Name = "concurrent";
  c.Destination = DISCARD_DEST();
  c.LogLevel = INFO();
  auto log = Create(c).value();
  std::vector<std::shared_ptr<RecordingWriter>> writers;
  for (int i = 0; i < 4; ++i) writers.push_back(std::make_shared<RecordingWriter>());

  std::atomic<bool> stop{false};
  std::vector<std::thread> loggers;
  for (int t = 0; t < 3; ++t) {
    loggers.emplace_back([&, t] {
      int i = 0;
      // Stops early once the main thread sets stop, and after at most 20000 entries.
      for (; i < 20000 && !stop.load(); ++i) {
        log->Info("tx", "thread %d entry %d with some padding to make the line longer", t, i);
      }
      // Some entries after the last swap reach the last writer, however the
      // threads are scheduled.
      while (!stop.load()) std::this_thread::yield();
      for (const int end = i + 200; i < end; ++i) {
        log->Info("tx", "thread %d entry %d with some padding to make the line longer", t, i);
      }
    });
  }
  // Rounds 0, 10, 20 and so on call Update, which sends text back to the configured destination
  // until the next SetWriter. Round 199 is not one of them, so writers[3] holds the writer at the
  // end.
  for (int round = 0; round < 200; ++round) {
    log->SetWriter(writers[round % writers.size()]);
    c.LogLevel = round % 2 ? DEBUG() : INFO();
    if (round % 10 == 0) {
      ASSERT_TRUE(Update(c).ok());
    }
  }
  stop.store(true);
  for (auto& t : loggers) t.join();

  const std::regex re(
      R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} \S+ agent tx logger/logger_test\.cpp:\d+: INFO   )"
      R"(thread \d entry \d+ with some padding to make the line longer\n$)");
  size_t total = 0;
  for (auto& w : writers) {
    EXPECT_EQ(w->closes(), 0);
    for (const auto& s : w->writes()) {
      ++total;
      // Every recorded write must be one whole line, never a mix of two threads' entries.
      ASSERT_TRUE(std::regex_match(s, re)) << s;
    }
  }
  // The 200 closing entries of each thread reach writers[3], so this holds however the threads
  // run.
  EXPECT_GT(total, 0u);
}

// Call sites' texts are kept per thread in a table of fewer slots than the
// 33 sites on consecutive lines below, so some sites share a slot: each must
// still get its own text, first and again.
TEST(ShortCallerTest, SitesThatShareASlotKeepTheirOwnText) {
  // Each current() is on its own line, giving 33 distinct line numbers in the same file.
  const std::source_location sites[] = {
      std::source_location::current(),
      std::source_location::current(),
      std::source_location::current(),
      std::source_location::current(),
      std::source_location::current(),
      std::source_location::current(),
      std::source_location::current(),
      std::source_location::current(),
      std::source_location::current(),
      std::source_location::current(),
      std::source_location::current(),
      std::source_location::current(),
      std::source_location::current(),
      std::source_location::current(),
      std::source_location::current(),
      std::source_location::current(),
      std::source_location::current(),
      std::source_location::current(),
      std::source_location::current(),
      std::source_location::current(),
      std::source_location::current(),
      std::source_location::current(),
      std::source_location::current(),
      std::source_location::current(),
      std::source_location::current(),
      std::source_location::current(),
      std::source_location::current(),
      std::source_location::current(),
      std::source_location::current(),
      std::source_location::current(),
      std::source_location::current(),
      std::source_location::current(),
      std::source_location::current(),
  };
  // Repeated rounds read the per-thread table again after slots have been shared, not only on
  // first fill.
  for (int round = 0; round < 3; ++round) {
    for (const std::source_location& site : sites) {
      std::string out = "x";
      structured::AppendShortCaller(out, site);
      // The text is appended after the existing "x" and is the last directory, file name and line.
      ASSERT_EQ(out, "xlogger/logger_test.cpp:" + std::to_string(site.line())) << round;
    }
  }
}

}  // namespace
}  // namespace fenwary::logger
