/*
 * Runs GatewayServer::Process against a real Unix socket in a temporary folder and checks the
 * exact reply bytes, the log lines, the exit statuses and whether Process returns. Each test
 * starts from the fixture, which loads a config file, records exit calls instead of exiting, and
 * replaces each generation's HTTP server with a counter that blocks until its token is cancelled.
 * Tests then start Process on a thread and speak raw HTTP to it. TearDown cancels the main token
 * and waits for the loop and the global wait group, aborting the run if Process never returns.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <future>

#include "common/protocol/http.h"
#include "src/app/app.h"
#include "src/config/config_loader.h"
#include "src/handler/gateway_server.h"
#include "src/listeners/process_exit.h"
#include "tests/unit/handler/test_support.h"

namespace fenwary::handler {
namespace {

using namespace std::chrono_literals;
using testsupport::CaptureLog;
using fenwary::testing::Eventually;
using fenwary::testing::FakeAgentCore;
using fenwary::testing::TempDir;

// Exact bytes expected for /shutdown, compared whole, so any change to its headers or body breaks
// these tests.
const std::string kStopNow =
    "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/json\r\nX-Request-Id: \r\n\r\nSTOP NOW";
const std::string kReloaded =
    "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/json\r\nX-Request-Id: \r\n\r\nRELOADED";
// The tests compare only a prefix of this length, because the text that follows differs by error
// (body limit, i/o timeout).
const std::string k500Head =
    "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\nContent-Type: text/plain\r\n"
    "Kestrune-Plugin-Error-Code: ErrGatewayMsgListener\r\nX-Request-Id: \r\n\r\nErrGatewayMsgListener\n\t\t";

// The Content-Length of 0 lets the server read the whole request without waiting for the client to
// close.
std::string Command(const std::string& path) { return "POST " + path + " HTTP/1.1\r\nContent-Length: 0\r\n\r\n"; }

// One exchange; the client ends its sending side after the request.
std::string Exchange(const std::string& socket, const std::string& request) {
  // A failed dial is returned as text, so the test's comparison fails and shows why instead of
  // crashing.
  auto c = namedpipes::Dial(socket, 5000ms);
  if (!c.ok()) return "<dial failed: " + c.error().Text() + ">";
  fenwary::testing::SetReadTimeout(c.value(), 10000ms);
  // The write result is ignored and the sending side is then closed, so a server that reads a
  // short or empty request sees end of stream rather than waiting.
  if (!request.empty()) (void)c.value()->Write(request);
  (void)c.value()->CloseWrite();
  // An empty result means the plug-in closed without replying; the 10 s read time-out also ends
  // it.
  return fenwary::testing::ReadToEnd(c.value());
}

class LoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // These globals are set before LoadConfig and Process, so both the loaded record and the loop
    // use pipes inside the temporary folder.
    app::PluginToAgentPipe = dir / "p2a";
    app::LoggerPipe = dir / "logger";
    cfgPath = dir / "cfg.json";
    WriteConfig(8080, false);
    auto loaded = config::LoadConfig(cfgPath);
    ASSERT_TRUE(loaded.ok()) << loaded.error().Text();
    // Called from the loop thread, so the vector is guarded by mu; no test process ever really
    // exits.
    listeners::SetExitForTest([this](int status) {
      std::lock_guard<std::mutex> l(mu);
      exits.push_back(status);
    });
    gs.Cfg.store(model::SafeConfig().Get());
    gs.Logger = log;
    // Process ends the loop through this callback; the shutdown test checks that mainToken was
    // cancelled.
    gs.CancelFunc = [this] { mainToken.Cancel(); };
    gs.AgentToPluginPipe = dir / "a2p";
    gs.PluginToAgentPipe = app::PluginToAgentPipe;
    // With a capacity of 1, the reload test's failure case checks that nothing was queued.
    gs.ReloadChan = std::make_shared<Channel<ReloadSignal>>(1);
    gs.HttpServerFactory = std::make_shared<protocol::http::ServerHTTPFactory>();
    gs.workers = Workers{};
    // serverStarts counts generations: 1 once the loop runs, 2 after a successful reload, since
    // the old server returns when its token is cancelled.
    gs.workers.Generation = [this](const model::ConfigPtr&) {
      GenerationLoops g;
      g.HTTPServer = [this](const CancelToken& t) {
        ++serverStarts;
        t.Wait();
        return std::shared_ptr<void>();
      };
      return g;
    };
  }

  void TearDown() override {
    mainToken.Cancel();
    if (loop.joinable()) {
      // Joining a thread stuck in Process would hang the whole run, so the test aborts with the
      // log instead.
      if (!Eventually([&] { return done.load(); }, 10s)) {
        ADD_FAILURE() << "Process did not return\n" << log->Dump();
        std::abort();
      }
      loop.join();
    }
    EXPECT_TRUE(global.WaitFor(10s));
    listeners::SetExitForTest(nullptr);
  }

  // Only the port and enableSecDescOnNamedPipe vary; the routes here are the paths the tests post
  // to.
  void WriteConfig(int port, bool secure) {
    fenwary::testing::WriteFile(
        cfgPath, R"({"downloadPath": ")" + dir.path() + R"(", "port": )" + std::to_string(port) +
                     R"(, "pluginPath": {"shutdown": "/shutdown", "reloadConfig": "/reload", "statistics": "/stats",)"
                     R"( "purging": "/purge"}, "agentPath": {"data": "/errors"},)"
                     R"( "brokerPath": {"brokerErrorsPath": "/broker/errors"}, "enableSecDescOnNamedPipe": )" +
                     (secure ? "true" : "false") + "}");
  }

  // Ready when the socket file exists and the first server has started, or when Process has
  // already returned on a start-up failure.
  void StartLoop() {
    loop = std::thread([this] {
      gs.Process(mainToken);
      done = true;
    });
    ASSERT_TRUE(Eventually([&] {
      struct stat st;
      return done.load() || (::stat(gs.AgentToPluginPipe.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
                             serverStarts.load() > 0);
    })) << log->Dump();
  }

  // Runs Process to its end on this thread (for paths that exit at once).
  void RunLoopToEnd() {
    auto f = std::async(std::launch::async, [this] { gs.Process(mainToken); });
    // The future's destructor would block on a Process that never returns, so this aborts rather
    // than leaving the scope.
    if (f.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "Process did not return\n" << log->Dump();
      std::abort();
    }
  }

  // Returns a copy taken under the lock, because the exit hook appends from another thread.
  std::vector<int> Exits() {
    std::lock_guard<std::mutex> l(mu);
    return exits;
  }

  TempDir dir;
  std::string cfgPath;
  std::shared_ptr<CaptureLog> log = std::make_shared<CaptureLog>();
  CancelToken mainToken = CancelToken::Root();
  // Declared before global and local, which bind to its wait groups when the fixture is built;
  // placing it after them would bind to an unconstructed member.
  GatewayServer gs;
  // The record owns its counters.
  WaitGroup& global = *gs.GlobalWait;
  WaitGroup& local = *gs.LocalWait;
  std::thread loop;
  // Set only by StartLoop's thread; RunLoopToEnd leaves it false.
  std::atomic<bool> done{false};
  std::atomic<int> serverStarts{0};
  std::mutex mu;
  std::vector<int> exits;
};

TEST_F(LoopTest, UnreadableRequestGets500AndTheLoopGoesOn) {
  StartLoop();
  // A request that cannot be parsed gets the error reply, and the same connection is then closed.
  std::string reply = Exchange(gs.AgentToPluginPipe, "\x16\x03\x01 not http at all\r\n\r\n");
  EXPECT_EQ(reply.substr(0, k500Head.size()), k500Head) << reply;
  EXPECT_EQ(reply.back(), '\n');
  // The error's trace stays inside the line, its line breaks shown.
  EXPECT_TRUE(log->Has("INFO GATEWAY-PLUGIN handleRequest ErrGatewayMsgListener\\n\\t\\t")) << log->Dump();

  // Cut short, and over the body limit: the same error reply.
  EXPECT_EQ(Exchange(gs.AgentToPluginPipe, "POST /reload HTTP/1.1\r\nContent-Le").substr(0, k500Head.size()), k500Head);
  // The 2 << 20 = 2097152 bytes match the declared Content-Length. They are written from another
  // thread while this one reads, so the reply can arrive while the server stops reading, and
  // neither side blocks on a full socket buffer.
  auto c = namedpipes::Dial(gs.AgentToPluginPipe, 5000ms);
  ASSERT_TRUE(c.ok());
  fenwary::testing::SetReadTimeout(c.value(), 10000ms);
  std::thread writer([conn = c.value()] {
    (void)conn->Write("POST /reload HTTP/1.1\r\nContent-Length: 2097152\r\n\r\n");
    (void)conn->Write(std::string(2 << 20, 'x'));  // fails once the plug-in has closed
  });
  reply = fenwary::testing::ReadToEnd(c.value());
  writer.join();
  EXPECT_EQ(reply.substr(0, k500Head.size()), k500Head) << reply.substr(0, 300);
  EXPECT_NE(reply.find("body limit exceeded"), std::string::npos);

  // After three bad requests the loop still answers a real command.
  EXPECT_EQ(Exchange(gs.AgentToPluginPipe, Command("/shutdown")), kStopNow);
}

// Route matching is exact: a different method, an added query string or another letter case all
// miss, and the connection is closed with no reply.
TEST_F(LoopTest, NoReplyWithoutAHandlerAndTheNextCommandIsAnswered) {
  StartLoop();
  struct Case {
    std::string request, logged;
  } cases[] = {
      {"GET /x HTTP/1.1\r\n\r\n",
       "ERROR GATEWAY-PLUGIN ErrHandleRouteRequest Failed to get request handler, Err: invalid request path, path: /x"},
      {Command("/stats?a=1"), "Err: invalid request path, path: /stats?a=1"},
      {Command("/SHUTDOWN"), "Err: invalid request path, path: /SHUTDOWN"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Exchange(gs.AgentToPluginPipe, c.request), "") << c.request;
    EXPECT_TRUE(log->Has(c.logged)) << log->Dump();
  }
  // A peer that connects and closes: no reply and nothing logged.
  size_t before = log->Lines().size();
  // An empty request dials, half-closes and reads; the plug-in must close without writing or
  // logging.
  EXPECT_EQ(Exchange(gs.AgentToPluginPipe, ""), "");
  EXPECT_EQ(log->Lines().size(), before) << log->Dump();

  EXPECT_EQ(Exchange(gs.AgentToPluginPipe, Command("/shutdown")), kStopNow);
  // Shutdown calls the exit hook once, with status 0.
  EXPECT_EQ(Exits(), std::vector<int>{0});
}

TEST_F(LoopTest, ShutdownReplyIsCompleteBeforeTheProcessEnds) {
  std::promise<void> replyRead;
  std::shared_future<void> replyReadF = replyRead.get_future().share();
  std::atomic<bool> replyBeforeExit{false};
  listeners::SetExitForTest([&](int status) {
    // The hook waits up to 5 s for the test to confirm it has read the reply, so replyBeforeExit
    // is true only if the reply was fully sent before exit was called.
    replyBeforeExit = replyReadF.wait_for(5s) == std::future_status::ready;
    std::lock_guard<std::mutex> l(mu);
    exits.push_back(status);
  });
  StartLoop();

  auto c = namedpipes::Dial(gs.AgentToPluginPipe, 5000ms);
  ASSERT_TRUE(c.ok());
  fenwary::testing::SetReadTimeout(c.value(), 10000ms);
  ASSERT_FALSE(c.value()->Write(Command("/shutdown")));
  std::string got;
  char buf[256];
  // Reads just the expected length, not to end of stream, because the stream ends only when the
  // plug-in closes, possibly after exit.
  while (got.size() < kStopNow.size()) {
    auto n = c.value()->Read(buf, sizeof buf);
    if (!n.ok() || *n == 0) break;
    got.append(buf, *n);
  }
  replyRead.set_value();
  got += fenwary::testing::ReadToEnd(c.value());
  EXPECT_EQ(got, kStopNow);
  EXPECT_TRUE(Eventually([&] { return !Exits().empty(); }));
  EXPECT_TRUE(replyBeforeExit);
  EXPECT_EQ(Exits(), std::vector<int>{0});
  // Shutdown also cancels the main token through CancelFunc, which lets Process return.
  EXPECT_TRUE(mainToken.Cancelled());
  EXPECT_TRUE(Eventually([&] { return done.load(); })) << log->Dump();
}

TEST_F(LoopTest, ReloadRestartsTheWorkersWithTheNewRecord) {
  // Takes the log lines sent to the logger pipe during the reload, reading each connection to its
  // end.
  FakeAgentCore loggerSink(app::LoggerPipe, "", /*untilEnd=*/true);
  StartLoop();
  // The file is changed before the command, so the reload reads port 9191 and the new record
  // reaches gs.Cfg.
  WriteConfig(9191, false);
  EXPECT_EQ(Exchange(gs.AgentToPluginPipe, Command("/reload")), kReloaded);
  EXPECT_TRUE(Eventually([&] { return serverStarts.load() == 2; })) << log->Dump();
  EXPECT_TRUE(log->WaitFor("INFO GATEWAY-PLUGIN Config reloaded. new client context started"));
  EXPECT_EQ(gs.Cfg.load()->Port, 9191);
}

TEST_F(LoopTest, ReloadThatCannotReadTheFileIsAnsweredWith500) {
  StartLoop();
  auto before = model::SafeConfig().Get();
  // "{" is invalid JSON, so ReloadConfig fails before anything is replaced.
  fenwary::testing::WriteFile(cfgPath, "{");
  std::string reply = Exchange(gs.AgentToPluginPipe, Command("/reload"));
  const std::string head =
      "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\nContent-Type: text/json\r\n"
      "Kestrune-Plugin-Broker-Path: /broker/errors\r\nKestrune-Plugin-Persist-Data: false\r\nX-Request-Id: \r\n\r\n";
  ASSERT_EQ(reply.substr(0, head.size()), head) << reply;
  EXPECT_FALSE(reply.substr(head.size()).empty());
  EXPECT_TRUE(log->Has("ERROR GATEWAY-PLUGIN ErrHandleRouteRequest Failed to process request, Err: " +
                       reply.substr(head.size())))
      << log->Dump();
  // On failure the published record stays the same, no reload signal is queued and no second
  // server starts.
  EXPECT_EQ(model::SafeConfig().Get(), before);
  EXPECT_EQ(gs.ReloadChan->Size(), 0u);
  EXPECT_EQ(serverStarts.load(), 1);
}

TEST_F(LoopTest, AnIdlePeerHoldsTheLoopOnlyWhileConnected) {
  StartLoop();
  auto idle = namedpipes::Dial(gs.AgentToPluginPipe, 5000ms);
  ASSERT_TRUE(idle.ok());
  // Connections are served one at a time: the shutdown waits while the idle peer is connected and
  // is answered once that peer closes.
  auto next = std::async(std::launch::async, [&] { return Exchange(gs.AgentToPluginPipe, Command("/shutdown")); });
  EXPECT_EQ(next.wait_for(100ms), std::future_status::timeout);
  idle.value()->Close();
  ASSERT_EQ(next.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(next.get(), kStopNow);
}

TEST_F(LoopTest, APeerThatStopsMidRequestIsCutOffAtTheLimit) {
  // With a 300 ms limit, the half-written request is cut off quickly instead of after the default.
  gs.requestReadTimeout = 300ms;
  StartLoop();
  auto half = namedpipes::Dial(gs.AgentToPluginPipe, 5000ms);
  ASSERT_TRUE(half.ok());
  fenwary::testing::SetReadTimeout(half.value(), 10000ms);
  ASSERT_FALSE(half.value()->Write("POST /reload HTTP/1.1\r\nContent-"));
  // The shutdown is answered only after the stalled connection has timed out and received its 500
  // reply.
  auto next = std::async(std::launch::async, [&] { return Exchange(gs.AgentToPluginPipe, Command("/shutdown")); });
  ASSERT_EQ(next.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(next.get(), kStopNow);
  const std::string reply = fenwary::testing::ReadToEnd(half.value());
  EXPECT_EQ(reply.substr(0, k500Head.size()), k500Head) << reply;
  EXPECT_NE(reply.find("i/o timeout"), std::string::npos) << reply;
  EXPECT_TRUE(log->Has("INFO GATEWAY-PLUGIN handleRequest ErrGatewayMsgListener")) << log->Dump();
}

TEST_F(LoopTest, OrderlyStopReleasesTheLoop) {
  StartLoop();
  // Cancelling from outside must end Process without any exit call.
  mainToken.Cancel();
  ASSERT_TRUE(Eventually([&] { return done.load(); })) << log->Dump();
  EXPECT_TRUE(global.WaitFor(5s));
  for (const char* line : {
           "INFO GATEWAY-PLUGIN Main Context has been cancelled.",
           "INFO GATEWAY-PLUGIN Main Context has been cancelled. All event watcher stopped. Stop client",
           "INFO GATEWAY-PLUGIN main context has been cancelled. Stop gateway server pipe",
       }) {
    EXPECT_TRUE(log->Has(line)) << line << "\n" << log->Dump();
  }
  // The listener is closed once: usually by the lifecycle task (which releases
  // the accept), or by the loop itself when it saw the cancel first. The
  // second close fails and is logged.
  int closedByLifecycle = log->Count("INFO GATEWAY-PLUGIN main Context has been cancelled. Closed server listener from client");
  int closedByLoop = log->Count("INFO GATEWAY-PLUGIN server listener has been closed");
  // Exactly one of the two closes is logged as successful, whichever won the race.
  EXPECT_EQ(closedByLifecycle + closedByLoop, 1) << log->Dump();
  if (closedByLifecycle == 1) {
    EXPECT_TRUE(log->Has("INFO GATEWAY-PLUGIN error while accepting request from AC accept unix ")) << log->Dump();
    EXPECT_TRUE(log->Has("ERROR GATEWAY-PLUGIN FailedToClosePipe error occured while closing pipe: close unix "));
  } else {
    EXPECT_TRUE(log->Has("ERROR GATEWAY-PLUGIN ClosingListnerFailed error occured while closing listener: close unix "));
  }
  EXPECT_TRUE(Exits().empty());
}

TEST_F(LoopTest, SocketRestrictedToItsOwnerWhenConfigured) {
  // The probe socket is created from the reloaded config's security settings for both values.
  for (bool secure : {true, false}) {
    WriteConfig(8080, secure);
    ASSERT_TRUE(config::ReloadConfig().ok());
    auto l = namedpipes::CreatePipe(dir / "probe", config::NamedPipesSecurityConfig());
    ASSERT_TRUE(l.ok());
    struct stat st;
    ASSERT_EQ(::stat((dir / "probe").c_str(), &st), 0);
    // umask is read by setting it and restoring it at once; an unrestricted socket gets 0777 minus
    // the umask bits.
    mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 0777, secure ? 0600u : (0777u & ~mask)) << secure;
  }
  // And the loop's own socket.
  WriteConfig(8080, true);
  ASSERT_TRUE(config::ReloadConfig().ok());
  // The loop's own socket follows the same setting as the probe.
  StartLoop();
  struct stat st;
  ASSERT_EQ(::stat(gs.AgentToPluginPipe.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LoopTest, ListenerThatCannotBeOpenedIsReportedAndEndsTheProcess) {
  FakeAgentCore agent(app::PluginToAgentPipe, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  // The folder does not exist, so creating the listener fails.
  gs.AgentToPluginPipe = dir / "missing/a2p";
  RunLoopToEnd();
  // The failure is still reported to the agent core and ends the process with status 0, before any
  // server starts.
  EXPECT_EQ(Exits(), std::vector<int>{0});
  ASSERT_TRUE(agent.WaitReceived(1));
  EXPECT_EQ(agent.Accepted(), 1);
  const std::string report = agent.Received()[0];
  EXPECT_EQ(report.rfind("POST /errors HTTP/1.1\r\n", 0), 0u) << report;
  // The report carries the listen error naming the socket path in its errorTrace field.
  EXPECT_NE(report.find("\"errorTrace\": \"listen unix " + gs.AgentToPluginPipe), std::string::npos) << report;
  EXPECT_TRUE(log->Has("ERROR GATEWAY-PLUGIN NamedPipCreationFailed error while creating pipe listen unix ")) << log->Dump();
  EXPECT_FALSE(log->Has("FailedToSendErrorToAC"));
  EXPECT_EQ(serverStarts.load(), 0);
}

TEST_F(LoopTest, ListenerFailureWithoutAnAgentCoreStillEndsTheProcess) {
  // A regular file at the socket path is neither removed nor replaced.
  gs.AgentToPluginPipe = dir / "a-file";
  // No agent core listens here, so sending the report fails and is logged, yet the process still
  // exits with status 0.
  fenwary::testing::WriteFile(gs.AgentToPluginPipe, "keep me");
  RunLoopToEnd();
  EXPECT_EQ(Exits(), std::vector<int>{0});
  EXPECT_TRUE(log->Has("ERROR GATEWAY-PLUGIN FailedToSendErrorToAC failed to send error to AC: listen unix " +
                       gs.AgentToPluginPipe))
      << log->Dump();
  std::ifstream in(gs.AgentToPluginPipe);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "keep me");
}

// A server whose request reading crashes: the loop's guard catches it.
class CrashingFactory final : public protocol::ServerFactory {
 public:
  // Every request read throws, so the loop's guard runs on the first connection.
  class S final : public protocol::Server {
   public:
    Result<protocol::RequestPtr> ReceiveRequest() override { throw std::runtime_error("boom"); }
    Error SendResponse(protocol::Response&) override { return {}; }
    void SetReqRespStream(protocol::ReaderPtr, protocol::WriterPtr) override {}
  };
  std::shared_ptr<protocol::Server> GetServer(protocol::ReaderPtr, protocol::WriterPtr) override {
    return std::make_shared<S>();
  }
};

// A caught exception is logged, the listener is closed and Process returns, but no exit call is
// made.
TEST_F(LoopTest, CrashInTheLoopIsCaughtAndEndsProcess) {
  gs.HttpServerFactory = std::make_shared<CrashingFactory>();
  StartLoop();
  (void)Exchange(gs.AgentToPluginPipe, Command("/shutdown"));
  ASSERT_TRUE(Eventually([&] { return done.load(); })) << log->Dump();
  EXPECT_TRUE(log->Has("ERROR GATEWAY-PLUGIN ProcessFailed panic in Process() with  error: boom, stack trace is \t\t"))
      << log->Dump();
  EXPECT_TRUE(log->Has("INFO GATEWAY-PLUGIN server listener has been closed"));
  EXPECT_TRUE(Exits().empty());
}

}  // namespace
}  // namespace fenwary::handler
