/*
 * Exercises the error reporter, which sends a JSON failure record as an HTTP POST over the
 * plugin-to-agent pipe, and the queue that hands reports to a sender one at a time. A fake agent
 * core listens at the pipe path set in SetUp, records the raw bytes it receives and answers with a
 * scripted reply. This lets the tests check the exact wire form and the request target. They also
 * check how an absent, silent or closing peer turns into an error. The queue tests use a sender
 * blocked at a gate, so one report stays in flight while others are posted behind it.
 */
#include "src/gatewayerror/gateway_error.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "src/app/app.h"
#include "src/gatewayerror/report_queue.h"
#include "tests/unit/handler/test_support.h"

namespace fenwary::gatewayerror {
namespace {

using fenwary::testing::FakeAgentCore;
using fenwary::testing::TempDir;

// The X-Request-Id of this reply is what the reporter returns as TransactionID ("ack"). The 2-byte
// length delimits the "ok" body.
const char* kOK = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Request-Id: ack\r\n\r\nok";

class SendErrorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pipe path is a global, pointed at this test's temp dir, so the reporter and
    // FakeAgentCore meet at the same path.
    app::PluginToAgentPipe = dir / "p2a";
    auto cfg = std::make_shared<model::Config>();
    cfg->AgentPath.Data = "/errors";
    reporter.Cfg = cfg;
    reporter.Logger = std::make_shared<testsupport::CaptureLog>();
  }
  void SetAgentPath(std::string p, std::string broker = "") {
    // Builds a new config copied from the current one and swaps the pointer, so the reporter never
    // sees a half-edited shared config.
    auto cfg = std::make_shared<model::Config>(*reporter.Cfg);
    cfg->AgentPath.Data = std::move(p);
    cfg->BrokerPath.BrokerErrorsPath = std::move(broker);
    reporter.Cfg = cfg;
  }
  TempDir dir;
  GatewayError reporter;
};

std::vector<std::string> Lines(const std::string& head) {
  std::vector<std::string> out;
  size_t pos = 0;
  // Only pieces ending in CRLF are kept, and a trailing piece without one is dropped. This is why
  // callers pass the head up to split + 2, which keeps the last header line.
  for (size_t e; (e = head.find("\r\n", pos)) != std::string::npos; pos = e + 2) out.push_back(head.substr(pos, e - pos));
  return out;
}

TEST_F(SendErrorTest, ReportWireForm) {
  FakeAgentCore agent(app::PluginToAgentPipe, kOK);
  auto reply = reporter.SendError("listen failed: <bad> & worse", "GATEWAY-PLUGIN");
  ASSERT_TRUE(reply.ok()) << reply.error().Text();
  EXPECT_EQ(reply.value()->Status, 200);
  EXPECT_EQ(reply.value()->TransactionID, "ack");
  EXPECT_EQ(protocol::ReadAll(*reply.value()->Body).value(), "ok");

  ASSERT_TRUE(agent.WaitReceived(1));
  const std::string wire = agent.Received()[0];
  const size_t split = wire.find("\r\n\r\n");
  ASSERT_NE(split, std::string::npos);
  const std::string body = wire.substr(split + 4);
  const auto lines = Lines(wire.substr(0, split + 2));
  // That is one request line plus nine headers. Host and the broker path are sent empty when
  // unset, and the task-body header sits at index 8.
  ASSERT_EQ(lines.size(), 10u) << wire;
  EXPECT_EQ(lines[0], "POST /errors HTTP/1.1");
  EXPECT_EQ(lines[1], "Host: ");
  EXPECT_EQ(lines[2], "User-Agent: longRunningPlugin");
  EXPECT_EQ(lines[3], "Content-Length: " + std::to_string(body.size()));
  EXPECT_EQ(lines[4], "Content-Type: text/json");
  EXPECT_EQ(lines[5], "Kestrune-Platform-Message: true");
  EXPECT_EQ(lines[6], "Kestrune-Plugin-Broker-Path: ");
  EXPECT_EQ(lines[7], "Kestrune-Plugin-Path: ../plugin/gateway/fenwary-gateway-plugin");
  EXPECT_EQ(lines[9], "X-Request-Id: GATEWAY-PLUGIN");

  // The header holds the record on one line, escaped; the body the same record indented.
  const std::string compact = lines[8].substr(std::string("Kestrune-Plugin-Task-Body: ").size());
  std::regex form(
      R"(\{"timestampUTC":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z","dcTimestampUTC":"0001-01-01T00:00:00Z",)"
      R"("source":"\.\./plugin/gateway/fenwary-gateway-plugin","type":"Gateway-Plugin-Failure","subType":"Plugin-Failed",)"
      R"("errorCode":"Plugin-Failed","errorTrace":"listen failed: \\u003cbad\\u003e \\u0026 worse","transactionID":"GATEWAY-PLUGIN"\})");
  EXPECT_TRUE(std::regex_match(compact, form)) << compact;
  // 21 characters: the brace, a newline, three spaces of indent, the quoted key (14) and ": ".
  EXPECT_EQ(body.substr(0, 21), "{\n   \"timestampUTC\": ");
  EXPECT_NE(body.find("\n   \"dcTimestampUTC\": \"0001-01-01T00:00:00Z\",\n"), std::string::npos) << body;
  EXPECT_NE(body.find("\\u003cbad\\u003e \\u0026"), std::string::npos) << body;
  EXPECT_EQ(body.substr(body.size() - 3), "\n}\n");
  // Parsing both forms as JSON shows the header and the body carry the same record.
  EXPECT_EQ(nlohmann::json::parse(body), nlohmann::json::parse(compact));
}

TEST_F(SendErrorTest, BrokerPathIsSent) {
  // The query string is kept in the request target, and a set broker path fills the broker-path
  // header.
  SetAgentPath("/agent/errors?x=1", "/broker/errors");
  FakeAgentCore agent(app::PluginToAgentPipe, kOK);
  ASSERT_TRUE(reporter.SendError("e", "tx-9").ok());
  ASSERT_TRUE(agent.WaitReceived(1));
  const std::string wire = agent.Received()[0];
  EXPECT_EQ(wire.rfind("POST /agent/errors?x=1 HTTP/1.1\r\n", 0), 0u) << wire;
  EXPECT_NE(wire.find("\r\nKestrune-Plugin-Broker-Path: /broker/errors\r\n"), std::string::npos);
  EXPECT_NE(wire.find("\r\nX-Request-Id: tx-9\r\n"), std::string::npos);
}

TEST_F(SendErrorTest, NoAgentCoreListening) {
  auto r = reporter.SendError("e", "GATEWAY-PLUGIN");
  ASSERT_FALSE(r.ok());
  // With nothing listening, the error names the pipe path and the transaction id, then the dial
  // error. The test also requires the text to end in ':'.
  const std::string prefix =
      "NamedPipCreationFailed failed to create pipe " + app::PluginToAgentPipe + " for transactionID: GATEWAY-PLUGIN with error: dial unix ";
  EXPECT_EQ(r.error().Text().rfind(prefix, 0), 0u) << r.error().Text();
  EXPECT_EQ(r.error().Text().back(), ':');
}

TEST_F(SendErrorTest, TargetNotInOriginFormSendsNothing) {
  FakeAgentCore agent(app::PluginToAgentPipe, kOK);
  // An empty target, one without a leading '/', one with a space and one with a CRLF are each
  // refused before any connection is made. They surface as the no-response error.
  for (std::string bad : {"", "errors", "/a b", "/a\r\nX-Evil: 1"}) {
    SetAgentPath(bad);
    auto r = reporter.SendError("e", "GATEWAY-PLUGIN");
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().Text().rfind("ErrorNoResponse failed to receive any response from agent-core with error: ", 0), 0u)
        << r.error().Text();
  }
  // A valid report afterwards is the only connection the agent core saw.
  SetAgentPath("/errors");
  ASSERT_TRUE(reporter.SendError("e", "GATEWAY-PLUGIN").ok());
  // Only the valid report reached the agent, which proves the bad targets opened no connection.
  EXPECT_EQ(agent.Accepted(), 1);
}

TEST_F(SendErrorTest, AgentCoreClosesWithoutAnswer) {
  // The agent closes after the request without any reply bytes, and the reporter reports
  // "unexpected EOF".
  FakeAgentCore agent(app::PluginToAgentPipe, "");
  auto r = reporter.SendError("e", "GATEWAY-PLUGIN");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "unexpected EOF");
}

TEST_F(SendErrorTest, ReplyDelimitedByClose) {
  // The reply has no Content-Length, so its body is read until the peer closes.
  FakeAgentCore agent(app::PluginToAgentPipe, "HTTP/1.1 202 Accepted\r\n\r\nqueued");
  auto r = reporter.SendError("e", "GATEWAY-PLUGIN");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r.value()->Status, 202);
  EXPECT_EQ(protocol::ReadAll(*r.value()->Body).value(), "queued");
}

TEST_F(SendErrorTest, SilentAgentCoreIsGivenUpOnAfterTheReplyTimeout) {
  // Reads the report and never answers.
  FakeAgentCore agent(app::PluginToAgentPipe, "", /*untilEnd=*/true);
  reporter.ReplyTimeout = std::chrono::milliseconds(100);
  auto r = reporter.SendError("stuck", "GATEWAY-PLUGIN");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Text().find("no reply within 100ms"), std::string::npos) << r.error().Text();
  auto* log = static_cast<testsupport::CaptureLog*>(reporter.Logger.get());
  EXPECT_TRUE(log->Has("no reply from agent-core within 100ms to the error report, giving up: stuck"));
}

// A sender held at a gate: reports queue behind the one in progress.
struct GatedSender {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::vector<std::string> sent;  // guarded by mu
  // Records the message and wakes any WaitSent caller, then blocks until Open. One condition
  // variable serves both waits, hence notify_all.
  void Send(const std::string& msg) {
    std::unique_lock<std::mutex> l(mu);
    sent.push_back(msg);
    cv.notify_all();
    cv.wait(l, [&] { return open; });
  }
  bool WaitSent(size_t n) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, std::chrono::seconds(10), [&] { return sent.size() >= n; });
  }
  void Open() {
    std::lock_guard<std::mutex> l(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(ReportQueueTest, ReportsGoOutInOrderAndAFullQueueDropsTheOldestWaiting) {
  GatedSender gate;
  auto log = std::make_shared<testsupport::CaptureLog>();
  // Capacity 3. r0 is held in flight at the gate, and r1 to r5 are posted behind it. When r4 and
  // r5 arrive the queue is full, so the oldest waiting reports, r1 and then r2, are dropped. That
  // leaves r3, r4 and r5 waiting, and each drop is logged with the running count and the dropped
  // text.
  ReportQueue q([&](const std::string& m, const std::string&) { gate.Send(m); }, log, 3);
  q.Post("r0", "GATEWAY-PLUGIN");
  ASSERT_TRUE(gate.WaitSent(1));  // r0 in progress, held at the gate
  for (int i = 1; i <= 5; ++i) q.Post("r" + std::to_string(i), "GATEWAY-PLUGIN");  // never waits
  EXPECT_EQ(q.Dropped(), 2u);
  EXPECT_EQ(log->Count("dropped the oldest waiting report"), 2);
  EXPECT_TRUE(log->Has("(2 dropped so far): r2"));
  gate.Open();
  ASSERT_TRUE(gate.WaitSent(4));
  q.Stop();
  // sent is guarded by gate.mu, and the sender thread may still hold it.
  std::lock_guard<std::mutex> l(gate.mu);
  EXPECT_EQ(gate.sent, (std::vector<std::string>{"r0", "r3", "r4", "r5"}));
}

TEST(ReportQueueTest, StopDropsWhatWaitsAndLaterPostsAreIgnored) {
  GatedSender gate;
  auto log = std::make_shared<testsupport::CaptureLog>();
  ReportQueue q([&](const std::string& m, const std::string&) { gate.Send(m); }, log);
  q.Post("a", "GATEWAY-PLUGIN");
  ASSERT_TRUE(gate.WaitSent(1));
  q.Post("b", "GATEWAY-PLUGIN");
  // Stop runs on its own thread because it blocks until the in-flight "a" finishes, and "a" is
  // held at the gate. The test first sees "b" dropped, then opens the gate.
  std::thread stopper([&] { q.Stop(); });  // drops "b", then waits for "a"
  EXPECT_TRUE(testsupport::Eventually([&] { return q.Dropped() == 1; }));
  gate.Open();
  stopper.join();
  // Posted after Stop, "c" is never sent.
  q.Post("c", "GATEWAY-PLUGIN");
  std::lock_guard<std::mutex> l(gate.mu);
  EXPECT_EQ(gate.sent, std::vector<std::string>{"a"});
  EXPECT_TRUE(log->Has("stopping: 1 waiting error reports dropped"));
}

}  // namespace
}  // namespace fenwary::gatewayerror
