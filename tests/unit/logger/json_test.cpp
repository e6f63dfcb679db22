// JSON-format output: line shape, thresholds, sinks and sampling per
// destination, resources from contexts, LogEvent in both formats, With.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/logger/event.h"
#include "tests/unit/logger/test_support.h"

namespace fenwary::logger {
namespace {

using ::testing::HasSubstr;
using testing::LoggerTest;
using testing::ReadFile;
using testing::RecordingWriter;

// The last field is nanoseconds: 4200000 ns renders as .0042 in JSON dates and .004200 in text
// dates.
const Time kNow = Time::FromCivil(2025, 1, 31, 9, 5, 3, 4200000);

class JsonTest : public LoggerTest {
 protected:
  void SetUp() override {
    // A fixed clock makes every Date predictable; the sampling test moves it forward to open a new
    // window.
    SetClockForTest(&testing::FakeNow);
    testing::SetFakeTime(kNow);
  }
  // A JSON logger writing to its own file.
  LogPtr FileLogger(const std::string& name, const LogLevel& level = {}) {
    Config c;
    c.Name = name;
    // Each logger gets its own directory, so line counts from one test never include another
    // logger's output.
    c.FileName = NewDir(name) + "/j.log";
    c.LogFormat = "JSON";
    c.LogLevel = level;
    // A fixed ServiceName keeps the Service block down to just its Name in the shape tests.
    c.ServiceName = "GATEWAY-PLUGIN";
    auto res = Create(c);
    EXPECT_TRUE(res.ok()) << res.error().Text();
    return res.value();
  }
  std::vector<std::string> FileLines(const LogPtr& log) {
    // Re-reads the whole file on each call, so counts reflect everything written so far.
    return testing::Lines(ReadFile(ConfigOf(*log).FileName));
  }
};

TEST_F(JsonTest, InfoLineShape) {
  auto log = FileLogger("json-shape");
  // Caller holds the source path relative to tests/unit plus the line of the logging call, so the
  // expected line is taken from the next line.
  const int line = __LINE__ + 1;
  log->Info("GATEWAY-PLUGIN", "hello %s", "world");
  const auto lines = FileLines(log);
  ASSERT_EQ(lines.size(), 1u);
  // Keys come in the order Caller, Event, Host, Service, Resource; with no context, the first
  // argument becomes the CorrelationId.
  EXPECT_EQ(lines[0], "{\"Caller\":\"logger/json_test.cpp:" + std::to_string(line) +
                          "\",\"Event\":{\"Date\":\"2025-01-31T09:05:03.0042Z\",\"Type\":\"INFO\","
                          "\"Message\":\"hello world\"},\"Host\":{\"HostName\":\"" +
                          process::Hostname("-") +
                          "\"},\"Service\":{\"Name\":\"GATEWAY-PLUGIN\"},\"Resource\":{"
                          "\"CorrelationId\":\"GATEWAY-PLUGIN\"}}\n");
}

TEST_F(JsonTest, ErrorCodeLeadsTheMessageAndNoTopLevelMessageKeys) {
  auto log = FileLogger("json-error");
  // The code argument is prepended to the message with a space, and %v prints the error's text.
  log->Error("GATEWAY-PLUGIN", "ConfigLoadFailed", "failed to load config with error: %v",
             fenwary::Error::New("bad \"json\"\n"));
  const auto lines = FileLines(log);
  ASSERT_EQ(lines.size(), 1u);
  const auto j = nlohmann::json::parse(lines[0]);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // Parsing and listing the keys shows the message stays inside Event, with no extra top-level
  // keys.
  EXPECT_THAT(keys, ::testing::UnorderedElementsAre("Caller", "Event", "Host", "Service", "Resource"));
  EXPECT_EQ(j["Event"]["Type"], "ERROR");
  // The error's line feed comes from outside: it is shown, not kept.
  EXPECT_EQ(j["Event"]["Message"], "ConfigLoadFailed failed to load config with error: bad \"json\"\\n");
}

TEST_F(JsonTest, WarnThresholdCases) {
  auto log = FileLogger("json-warn", WARN());
  log->Info("tx", "dropped");
  log->Warn("tx", "kept");
  Event ev;
  ev.LogLevel = "INFO";
  log->LogEvent(contextutil::Context(), ev);
  const auto lines = FileLines(log);
  // Under WARN the INFO-level event is filtered along with Info, so only the Warn line remains.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("\"Event\":{\"Date\":\"2025-01-31T09:05:03.0042Z\",\"Type\":\"WARN\",\"Message\":\"kept\"}"));

  // OFF filters every level operation, yet LogEvent goes at the core's info level.
  auto off = FileLogger("json-off", OFF());
  // Under OFF even Fatal writes nothing, and the test continues past it.
  off->Fatal("tx", "F", "dropped");
  off->LogEvent(contextutil::Context(), ev);
  const auto offLines = FileLines(off);
  ASSERT_EQ(offLines.size(), 1u);
  EXPECT_THAT(offLines[0], HasSubstr("\"Type\":\"INFO\""));
}

TEST_F(JsonTest, LevelsMapToTypesAndTraceNeedsTrace) {
  auto log = FileLogger("json-levels", TRACE());
  log->Trace("tx", "t");
  log->Debug("tx", "d");
  log->Fatal("tx", "Code", "f");
  const auto lines = FileLines(log);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], HasSubstr("\"Type\":\"TRACE\",\"Message\":\"t\""));
  EXPECT_THAT(lines[1], HasSubstr("\"Type\":\"DEBUG\",\"Message\":\"d\""));
  // Fatal prepends its code the same way Error does, giving "Code f".
  EXPECT_THAT(lines[2], HasSubstr("\"Type\":\"FATAL\",\"Message\":\"Code f\""));
}

TEST_F(JsonTest, ServiceAndContextKeysInTheirOrder) {
  Config c;
  c.Name = "json-keys";
  c.FileName = NewDir("json-keys") + "/j.log";
  c.LogFormat = "JSON";
  c.ServiceName = "svc";
  c.ServiceVersion = "1.2";
  c.ServiceOwner = "team";
  c.BuildNumber = "77";
  c.CommitSHA = "abc123";
  c.BuildVersion = "1.2.77";
  c.CurrentEnvironment = "prod";
  auto log = Create(c).value();
  // TransactionID is left empty here, so the first line has no CorrelationId; setting it below
  // adds CorrelationId right after PartnerId.
  contextutil::contextData d{"partner", "user", "company", "site", "endpoint", "agent",
                             "client",  "",     "request"};
  log->InfoC(contextutil::Context::WithData(d), "with context");
  d.TransactionID = "txn";
  log->WarnC(contextutil::Context::WithData(d), "with transaction");
  // An empty context gives an empty Resource object, since only the C variants take their resource
  // fields from the context.
  log->InfoC(contextutil::Context(), "empty context");

  const auto lines = FileLines(log);
  ASSERT_EQ(lines.size(), 3u);
  // Service fields appear in a fixed order, and CommitSHA is written under the key CommitId.
  EXPECT_THAT(lines[0], HasSubstr("\"Service\":{\"Name\":\"svc\",\"Version\":\"1.2\",\"Owner\":\"team\","
                                  "\"BuildNumber\":\"77\",\"CommitId\":\"abc123\",\"BuildVersion\":"
                                  "\"1.2.77\",\"Environment\":\"prod\"}"));
  EXPECT_THAT(lines[0], ::testing::EndsWith(
                            "\"Resource\":{\"ClientId\":\"client\",\"PartnerId\":\"partner\",\"UserId\":"
                            "\"user\",\"CompanyId\":\"company\",\"SiteId\":\"site\",\"AgentId\":"
                            "\"agent\",\"EndpointId\":\"endpoint\",\"RequestId\":\"request\"}}\n"));
  EXPECT_THAT(lines[1], HasSubstr("\"PartnerId\":\"partner\",\"CorrelationId\":\"txn\",\"UserId\""));
  EXPECT_THAT(lines[2], ::testing::EndsWith("\"Resource\":{}}\n"));
}

TEST_F(JsonTest, HostFillerWhenTheHostNameCannotBeRead) {
  process::SetHostnameFailsForTest(true);
  auto log = FileLogger("json-nohost");
  // The failure is switched off before anything is logged, yet the filler stays, so the host name
  // is read when the logger is created.
  process::SetHostnameFailsForTest(false);
  log->Info("tx", "m");
  const auto lines = FileLines(log);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr(",\"Host\":{\"HostName\":\"-\"},"));
}

TEST_F(JsonTest, StdoutIsSampledPerLevelWhileTheFileGetsEverything) {
  Config c;
  c.Name = "json-stdout";
  c.LogFormat = "JSON";
  c.Destination = STDOUT_DEST();
  auto out = Create(c).value();
  auto file = FileLogger("json-all");

  ::testing::internal::CaptureStdout();
  // Stdout sampling goes per level per second: the first 100 Info lines pass, then every 100th, so
  // 250 give entries 1 to 100 plus 200, which is 101 lines.
  for (int i = 1; i <= 250; ++i) {
    out->Info("tx", "entry %d", i);
    file->Info("tx", "entry %d", i);
  }
  for (int i = 1; i <= 3; ++i) out->Warn("tx", "warn %d", i);  // counted on their own
  const auto lines = testing::Lines(::testing::internal::GetCapturedStdout());

  // 101 Info lines plus 3 Warn lines, counted separately, make 104, while the unsampled file keeps
  // all 250.
  ASSERT_EQ(lines.size(), 104u);
  EXPECT_THAT(lines[0], HasSubstr("\"Message\":\"entry 1\""));
  EXPECT_THAT(lines[99], HasSubstr("\"Message\":\"entry 100\""));
  EXPECT_THAT(lines[100], HasSubstr("\"Message\":\"entry 200\""));
  EXPECT_THAT(lines[103], HasSubstr("\"Message\":\"warn 3\""));
  EXPECT_EQ(FileLines(file).size(), 250u);

  // A new second opens a new window.
  testing::SetFakeTime(kNow.Add(std::chrono::milliseconds(1500)));
  ::testing::internal::CaptureStdout();
  // 1.5s later the counter is reset, so the first line of the new second passes.
  out->Info("tx", "next second");
  EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr("next second"));
}

TEST_F(JsonTest, SetWriterLeavesJsonOutputInTheFile) {
  auto log = FileLogger("json-setwriter");
  log->Info("tx", "before");
  auto w = std::make_shared<RecordingWriter>();
  // SetWriter does not redirect a JSON logger: its output stays in the file and the recorder stays
  // empty.
  log->SetWriter(w);
  log->Info("tx", "after");
  EXPECT_FALSE(log->Sync());
  const auto lines = FileLines(log);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[1], HasSubstr("\"Message\":\"after\""));
  EXPECT_TRUE(w->writes().empty());
}

TEST_F(JsonTest, MemoryAndDiscardWriteNothing) {
  for (const auto& d : {MEMORY_DEST(), DISCARD_DEST()}) {
    Config c;
    // Including the destination in the name keeps the two loggers separate in the registry.
    c.Name = "json-nothing-" + d.value;
    c.LogFormat = "JSON";
    c.Destination = d;
    auto log = Create(c).value();
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    log->Info("tx", "nowhere");
    log->LogEvent(contextutil::Context(), Event{});
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // Nothing reaches stdout or stderr, yet the configured destination is kept as given.
    EXPECT_EQ(ConfigOf(*log).Destination, d);
  }
}

// Marshals two fields; RichEvent uses it both as a Data value and as the Audit object, so both
// encodings show up.
struct AuditRecord : ObjectMarshaler {
  void MarshalLogObject(ObjectEncoder& enc) const override {
    enc.AddString("who", "me");
    enc.AddBool("ok", true);
  }
};

Event RichEvent() {
  Event ev;
  // The JSON logger replaces this date with the clock's time, while the text format keeps it.
  ev.Date = Time::FromCivil(2020, 6, 1, 0, 0, 0);
  ev.Source = "src";
  // The padded level comes out trimmed as "Audit" in Type.
  ev.LogLevel = " Audit ";
  ev.Message = "a<b>&c";
  ev.ID = "id1";
  ev.Description = "desc";
  ev.Duration = 42;
  // The two empty trailing fields are left out of the encoded Error.
  ev.Error = std::make_shared<logger::Error>(logger::Error{"E1", "bad", "", ""});
  ev.Data = {{"k", "v"}, {"n", 7}, {"obj", DataValue(std::make_shared<AuditRecord>())}};
  ev.Audit = std::make_shared<AuditRecord>();
  return ev;
}

TEST_F(JsonTest, LogEventWritesTheWholeEventWithTheCurrentDate) {
  auto log = FileLogger("json-event");
  const int line = __LINE__ + 1;
  log->LogEvent(contextutil::Context(), RichEvent());
  const auto lines = FileLines(log);
  ASSERT_EQ(lines.size(), 1u);
  // In JSON, Data entries are flattened into Event after Error, Error uses the key ID, and <, >
  // and & are not escaped.
  EXPECT_EQ(lines[0],
            "{\"Caller\":\"logger/json_test.cpp:" + std::to_string(line) +
                "\",\"Event\":{\"Date\":\"2025-01-31T09:05:03.0042Z\",\"Source\":\"src\",\"Type\":"
                "\"Audit\",\"Message\":\"a<b>&c\",\"Id\":\"id1\",\"Description\":\"desc\","
                "\"Duration\":42,\"Error\":{\"ID\":\"E1\",\"Message\":\"bad\"},\"k\":\"v\",\"n\":7,"
                "\"obj\":{\"who\":\"me\",\"ok\":true},\"Audit\":{\"who\":\"me\",\"ok\":true}},"
                "\"Host\":{\"HostName\":\"" +
                process::Hostname("-") + "\"},\"Service\":{\"Name\":\"GATEWAY-PLUGIN\"},\"Resource\":{}}\n");
}

TEST_F(JsonTest, LogEventInTextFormatWritesTheContentWhateverTheLevel) {
  Config c;
  c.Name = "text-event";
  c.Destination = DISCARD_DEST();
  // The level is OFF on purpose: LogEvent still writes, showing it ignores the threshold in text
  // format.
  c.LogLevel = OFF();
  auto log = Create(c).value();
  auto w = std::make_shared<RecordingWriter>();
  // Unlike JSON loggers, a text logger does send its output to the replaced writer.
  log->SetWriter(w);

  Event plain;
  plain.LogLevel = "Audit";
  plain.Message = "a<b>&c";
  const int line = __LINE__ + 1;
  log->LogEvent(contextutil::Context(), plain);
  Event rich = RichEvent();
  rich.LogLevel = "Audit";
  contextutil::contextData d;
  d.TransactionID = "txn";
  d.RequestID = "req";
  d.ClientID = "cli";
  log->LogEvent(contextutil::Context::WithData(d), rich);

  const auto writes = w->writes();
  ASSERT_EQ(writes.size(), 2u);
  // The text prefix has a microsecond date, host, "agent" and caller, then Type and an HTML-safe
  // JSON body; plain had no Date, so the zero time appears.
  EXPECT_EQ(writes[0], "2025/01/31 09:05:03.004200 " + process::Hostname("-") +
                           " agent  logger/json_test.cpp:" + std::to_string(line) +
                           ": Audit {\"Event\":{\"Date\":\"0001-01-01T00:00:00Z\",\"Type\":\"Audit\","
                           "\"Message\":\"a\\u003cb\\u003e\\u0026c\"},\"Resource\":{}}\n");
  // In text format Data is nested under "Data", Error uses "Id", and Resource lists only the set
  // fields, with keys in uppercase ID form.
  EXPECT_THAT(writes[1],
              HasSubstr(": Audit {\"Event\":{\"Date\":\"2020-06-01T00:00:00Z\",\"Source\":\"src\","
                        "\"Type\":\"Audit\",\"Message\":\"a\\u003cb\\u003e\\u0026c\",\"Id\":\"id1\","
                        "\"Description\":\"desc\",\"Duration\":42,\"Error\":{\"Id\":\"E1\","
                        "\"Message\":\"bad\"},\"Data\":{\"k\":\"v\",\"n\":7,\"obj\":{\"who\":\"me\","
                        "\"ok\":true}},\"Audit\":{\"who\":\"me\",\"ok\":true}},\"Resource\":{"
                        "\"ClientID\":\"cli\",\"CorrelationID\":\"txn\",\"RequestID\":\"req\"}}\n"));
}

TEST_F(JsonTest, JsonStringsAreEscaped) {
  std::string out;
  AppendJSONString(out, "q\" b\\ \x01 \xff \xe2\x80\xa8 <&> \xc3\xa9");
  EXPECT_EQ(out, "\"q\\\" b\\\\ \\u0001 \\ufffd \xe2\x80\xa8 <&> \xc3\xa9\"");
  out.clear();
  AppendJSONString(out, "\xe2\x80\xa8 <&>", /*htmlSafe=*/true);
  EXPECT_EQ(out, "\"\\u2028 \\u003c\\u0026\\u003e\"");
}

TEST_F(JsonTest, ControlsFromOutsideAreShownEscaped) {
  auto log = FileLogger("json-controls");
  // The first argument becomes CorrelationId, so its controls are escaped by the JSON encoder
  // itself.
  log->Info("end\x7fpoint\r", "path %s", "/file/\r\nx\x7f");
  const auto lines = FileLines(log);
  ASSERT_EQ(lines.size(), 1u);
  // The message's controls are escaped before JSON encoding; JSON escapes
  // the identifier's, DEL included.
  EXPECT_THAT(lines[0], ::testing::HasSubstr("\"Message\":\"path /file/\\\\r\\\\nx\\\\x7f\""));
  EXPECT_THAT(lines[0], ::testing::HasSubstr("\"CorrelationId\":\"end\\u007fpoint\\r\""));
}

TEST_F(JsonTest, WithMakesAnUnregisteredCopySharingTheOutput) {
  auto log = FileLogger("json-with");
  // With returns a new logger that is not registered under the name, so lookups by name still find
  // the original, and both append to one file.
  auto copy = log->With({});
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, log);
  EXPECT_EQ(GetViaName("json-with"), log);
  copy->Info("tx", "from the copy");
  log->Info("tx", "from the original");
  EXPECT_EQ(FileLines(log).size(), 2u);

  struct Quieter : Option {
    // The option changes only the copy's Config: the copy drops Warn at ERROR, the original stays
    // at INFO, and the file keeps two lines.
    void Apply(Config& c) const override { c.LogLevel = ERROR(); }
  };
  auto quiet = log->With({std::make_shared<Quieter>()});
  quiet->Warn("tx", "dropped");
  EXPECT_EQ(quiet->LogLevel(), ERROR());
  EXPECT_EQ(log->LogLevel(), INFO());
  EXPECT_EQ(FileLines(log).size(), 2u);
}

}  // namespace
}  // namespace fenwary::logger
