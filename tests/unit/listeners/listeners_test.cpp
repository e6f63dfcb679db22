/*
 * Tests the listener handlers by comparing exact wire bytes: the response builder's headers, the
 * shutdown handler's order of stop, wait-group release and deferred exit, and the reload handler's
 * all-or-nothing re-read of the config file. Wire turns a response into bytes through serverHTTP,
 * so every expectation is a full HTTP string. ReloadTest writes and loads a config in a temp dir
 * before each test, so each reload starts from a known record. A one-slot queue carries the reload
 * signal, and a fake agent core decides whether the logger can reconnect.
 */
#include <gtest/gtest.h>

#include <future>

#include "common/logger/logger.h"
#include "common/protocol/http.h"
#include "src/app/app.h"
#include "src/config/config_loader.h"
#include "src/listeners/process_exit.h"
#include "src/listeners/reload.h"
#include "src/listeners/response.h"
#include "src/listeners/shutdown.h"
#include "tests/unit/handler/test_support.h"

namespace fenwary::listeners {
namespace {

using namespace std::chrono_literals;
using fenwary::testing::FakeAgentCore;
using fenwary::testing::TempDir;

// The reader is empty because only the send side is exercised; the writer collects the serialized
// status line, headers and body.
std::string Wire(protocol::Response& r) {
  auto out = std::make_shared<protocol::StringWriter>();
  protocol::http::serverHTTP s(protocol::NewBytesReader(""), out);
  // SendResponse returns an error value that is falsy on success, so EXPECT_FALSE asserts the
  // write worked.
  EXPECT_FALSE(s.SendResponse(r));
  return out->str();
}

// In these cases Broker-Path and Persist-Data appear only when their strings are non-empty,
// X-Request-Id is written even when empty, and headers come out in alphabetical order.
TEST(CreateResponseBodyTest, HeadersAndFields) {
  struct Case {
    std::string broker, persist, tx;
    int status;
    std::string wire;
  } cases[] = {
      {"", "", "", 200, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/json\r\nX-Request-Id: \r\n\r\nbody"},
      {"/broker/stats", "true", "5d0c", 200,
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/json\r\nKestrune-Plugin-Broker-Path: /broker/stats\r\n"
       "Kestrune-Plugin-Persist-Data: true\r\nX-Request-Id: 5d0c\r\n\r\nbody"},
      {"", "false", "", 500,
       "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\nContent-Type: text/json\r\n"
       "Kestrune-Plugin-Persist-Data: false\r\nX-Request-Id: \r\n\r\nbody"},
  };
  for (const auto& c : cases) {
    auto r = CreateResponseBody("body", c.broker, c.persist, c.status, c.tx);
    EXPECT_EQ(r->Status, c.status);
    EXPECT_EQ(r->TransactionID, c.tx);
    EXPECT_TRUE(r->Headers.Has("X-Request-Id"));
    EXPECT_EQ(Wire(*r), c.wire);
  }
}

TEST(ShutdownTest, CancelsRepliesAndExitsAfterTheReply) {
  std::vector<int> exits;
  // Process exit is replaced by a recorder, so the test can show that exit happens only in
  // PostRouteHook, after the reply, with status 0.
  SetExitForTest([&](int s) { exits.push_back(s); });
  bool stopped = false;
  auto wg = std::make_shared<WaitGroup>();
  Shutdown h;
  h.logger = std::make_shared<testsupport::CaptureLog>();
  h.stop = [&] {
    stopped = true;
    // Seeing a count of 1 inside stop, and 0 after Handle returns, shows the wait group is held
    // across stop and released afterwards.
    EXPECT_EQ(wg->Count(), 1);  // held while stopping
  };
  h.wg = wg;
  protocol::Request req;
  auto reply = h.Handle(req);
  ASSERT_TRUE(reply.ok());
  EXPECT_TRUE(stopped);
  EXPECT_EQ(wg->Count(), 0);
  EXPECT_TRUE(exits.empty());
  EXPECT_EQ(Wire(*reply.value()),
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/json\r\nX-Request-Id: \r\n\r\nSTOP NOW");
  EXPECT_FALSE(h.PostRouteHook(req, *reply.value()));
  EXPECT_EQ(exits, std::vector<int>{0});
  // Restores the real exit so later tests don't record into a dead vector.
  SetExitForTest(nullptr);
}

class ReloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfgPath = dir / "cfg.json";
    // Points the logger pipe into the temp dir, so reload reconnects to a socket the test
    // controls.
    app::LoggerPipe = dir / "logger";
    WriteConfig(8080);
    // Loading the 8080 config first sets the SafeConfig record that the failure tests expect to
    // survive.
    auto loaded = config::LoadConfig(cfgPath);
    ASSERT_TRUE(loaded.ok()) << loaded.error().Text();
  }
  void WriteConfig(int port) {
    // The brokerErrorsPath written here is what the failed reload later sends as its
    // Kestrune-Plugin-Broker-Path header.
    fenwary::testing::WriteFile(cfgPath, R"({"downloadPath": ")" + dir.path() + R"(", "port": )" + std::to_string(port) +
                                             R"(, "brokerPath": {"brokerErrorsPath": "/broker/errors"}})");
  }
  TempDir dir;
  std::string cfgPath;
  // Capacity 1: a single pending signal fills the queue, which PostWaitsForThePendingSignal relies
  // on.
  model::ReloadQueuePtr queue = std::make_shared<model::ReloadQueue>(1);
  protocol::Request req;
};

TEST_F(ReloadTest, RereadsReconnectsLoggerAndSignals) {
  // Listening on the logger pipe lets the reconnect succeed; without it the reload fails, as
  // LoggerSocketNotListeningChangesNothing shows.
  FakeAgentCore sink(app::LoggerPipe, "", /*untilEnd=*/true);
  WriteConfig(9090);
  auto h = NewReload(queue);
  auto reply = h->Handle(req);
  ASSERT_TRUE(reply.ok()) << reply.error().Text();
  EXPECT_EQ(Wire(*reply.value()),
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/json\r\nX-Request-Id: \r\n\r\nRELOADED");
  EXPECT_EQ(model::SafeConfig().Get()->Port, 9090);
  EXPECT_EQ(queue->Size(), 1u);
  // Log lines now reach the logger socket.
  EXPECT_TRUE(testsupport::Eventually([&] { return sink.Streamed().find("send response after reload") != std::string::npos; }))
      << sink.Streamed();
}

TEST_F(ReloadTest, UnreadableFileGives500AndKeepsOldRecord) {
  auto before = model::SafeConfig().Get();
  fenwary::testing::WriteFile(cfgPath, "{\"port\": \"not a number\"}");
  auto reply = NewReload(queue)->Handle(req);
  ASSERT_FALSE(reply.ok());
  // A failed reload still carries a response, here a 500 whose body is the error text.
  ASSERT_TRUE(reply.has_value() && reply.value());
  std::string wire = Wire(*reply.value());
  std::string head =
      "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\nContent-Type: text/json\r\n"
      "Kestrune-Plugin-Broker-Path: /broker/errors\r\nKestrune-Plugin-Persist-Data: false\r\nX-Request-Id: \r\n\r\n";
  EXPECT_EQ(wire, head + reply.error().Text());
  EXPECT_EQ(model::SafeConfig().Get(), before);
  EXPECT_EQ(queue->Size(), 0u);
}

TEST_F(ReloadTest, LoggerSocketNotListeningChangesNothing) {
  auto before = model::SafeConfig().Get();
  auto writerBefore = fenwary::logger::Get()->GetWriter();
  WriteConfig(7070);
  auto reply = NewReload(queue)->Handle(req);
  ASSERT_FALSE(reply.ok());
  // When the logger can't connect, the reply carries no response at all, only the error.
  EXPECT_FALSE(reply.has_value() && reply.value());
  EXPECT_EQ(reply.error().Text().rfind("FailedCreatePipes failed to create named pipe: " + app::LoggerPipe + " with error: ", 0),
            0u)
      << reply.error().Text();
  // A reload takes effect wholly or not at all: the old record stays, the
  // logger keeps its connection.
  EXPECT_EQ(model::SafeConfig().Get(), before);
  EXPECT_EQ(fenwary::logger::Get()->GetWriter(), writerBefore);
  EXPECT_EQ(queue->Size(), 0u);
}

TEST_F(ReloadTest, PostWaitsForThePendingSignal) {
  FakeAgentCore sink(app::LoggerPipe, "", /*untilEnd=*/true);
  // Fills the one slot first, so Handle can post its own signal only after this one is taken.
  ASSERT_TRUE(queue->TrySend({}));
  auto done = std::async(std::launch::async, [&] { return NewReload(queue)->Handle(req); });
  // Still pending after 100ms shows Handle blocks on the full queue instead of dropping or
  // replacing the signal.
  EXPECT_EQ(done.wait_for(100ms), std::future_status::timeout);
  ASSERT_TRUE(queue->ReceiveFor(5s).has_value());
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(done.get().ok());
  // The one item left is the signal Handle posted once the slot was freed.
  EXPECT_EQ(queue->Size(), 1u);
}

}  // namespace
}  // namespace fenwary::listeners
