#include <gtest/gtest.h>

#include <future>

#include "src/app/app.h"
#include "src/handler/gateway_server.h"
#include "tests/unit/handler/test_support.h"

namespace fenwary::handler {
namespace {

using namespace std::chrono_literals;
using fenwary::testing::CaptureLog;
using fenwary::testing::Eventually;

class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gs.Logger = log;
    gs.GlobalWait = &global;
    gs.LocalWait = &local;
    gs.ReloadChan = std::make_shared<Channel<ReloadSignal>>(1);
    gs.workers = Workers{};
    gs.workers.HTTPServer = [this](const CancelToken& t) {
      int now = ++running;
      int seen = maxRunning.load();
      while (now > seen && !maxRunning.compare_exchange_weak(seen, now)) {
      }
      ++serverStarts;
      t.Wait();
      std::this_thread::sleep_for(20ms);  // shutting down takes a moment
      --running;
    };
  }
  void TearDown() override {
    mainToken.Cancel();
    if (client.joinable()) {
      if (!Eventually([&] { return clientDone.load(); }, 10s)) {
        ADD_FAILURE() << "startClient did not return\n" << log->Dump();
        std::abort();
      }
      client.join();
    }
    EXPECT_TRUE(global.WaitFor(5s));
    EXPECT_TRUE(local.WaitFor(5s));
  }
  void StartClient() {
    client = std::thread([this] {
      gs.startClient(mainToken);
      clientDone = true;
    });
  }

  std::shared_ptr<CaptureLog> log = std::make_shared<CaptureLog>();
  WaitGroup global, local;
  CancelToken mainToken = CancelToken::Root();
  GatewayServer gs;
  std::thread client;
  std::atomic<bool> clientDone{false};
  std::atomic<int> running{0}, maxRunning{0}, serverStarts{0};
};

TEST_F(LifecycleTest, InfraReadyStepsInOrderAndTheirFailures) {
  struct Case {
    const char* failing;
    std::vector<std::string> called;
    std::string error;
  } cases[] = {
      {"", {"db", "catalogue", "load", "writeback"}, ""},
      {"db", {"db"}, "InitDB fails with Error db broken"},
      {"catalogue", {"db", "catalogue"}, "Init fails with Error catalogue broken"},
      {"load", {"db", "catalogue", "load"}, "Failed to load database from file with error: load broken"},
  };
  for (const auto& c : cases) {
    std::mutex mu;
    std::vector<std::string> called;
    auto step = [&](std::string name) {
      return [&, name]() -> Error {
        std::lock_guard<std::mutex> l(mu);
        called.push_back(name);
        return name == c.failing ? Error::New(name + " broken") : Error();
      };
    };
    gs.workers.InitLocalDB = step("db");
    gs.workers.InitCatalogue = step("catalogue");
    gs.workers.LoadCatalogue = step("load");
    gs.workers.WriteBack = [&] {
      std::lock_guard<std::mutex> l(mu);
      called.push_back("writeback");
    };
    Error err = gs.infraReady();
    EXPECT_EQ(err.Text(), c.error) << c.failing;
    if (!err) {
      EXPECT_TRUE(Eventually([&] {
        std::lock_guard<std::mutex> l(mu);
        return called.size() == 4;
      }));
    }
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ(called, c.called) << c.failing;
  }
  EXPECT_EQ(log->Count("INFO GATEWAY-PLUGIN Initialize sqlite database"), 4);
  EXPECT_EQ(log->Count("INFO GATEWAY-PLUGIN Initialize in-memory database"), 3);
}

TEST_F(LifecycleTest, InfraReadyFailureIsLoggedAndTheServerStillStarts) {
  std::atomic<int> writeBacks{0};
  gs.workers.InitLocalDB = [] { return Error::New("disk gone"); };
  gs.workers.WriteBack = [&] { ++writeBacks; };
  StartClient();
  ASSERT_TRUE(Eventually([&] { return serverStarts.load() == 1; }));
  EXPECT_TRUE(log->Has("ERROR GATEWAY-PLUGIN InfraReadyFailed infraReady failed with error: InitDB fails with Error disk gone"))
      << log->Dump();
  EXPECT_EQ(writeBacks.load(), 0);
}

TEST_F(LifecycleTest, ReloadsRestartOneServerAtATime) {
  std::atomic<int> cleanups{0}, managers{0}, serveCounts{0}, resumes{0}, writeBacks{0};
  gs.workers.WriteBack = [&] { ++writeBacks; };
  gs.workers.Cleanup = [&] { ++cleanups; };
  gs.workers.DownloadManager = [&] {
    ++managers;
    return std::make_pair(Workers::Task([&] { ++serveCounts; }), Workers::Task([&] { ++resumes; }));
  };
  auto first = std::make_shared<model::Config>();
  first->Port = 1;
  gs.Cfg.store(first);
  auto next = std::make_shared<model::Config>();
  next->Port = 2;
  model::SafeConfig().ReplaceConfig(next);

  StartClient();
  ASSERT_TRUE(Eventually([&] { return serverStarts.load() == 1; }));
  // Three reloads in quick succession: a post waits while one is pending.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(gs.ReloadChan->Send({}));
  ASSERT_TRUE(Eventually([&] { return serverStarts.load() == 4 && running.load() == 1; })) << log->Dump();
  EXPECT_TRUE(log->WaitFor("Config reloaded. new client context started"));
  EXPECT_EQ(maxRunning.load(), 1);
  EXPECT_EQ(gs.Cfg.load(), next);
  // Unbound workers of every generation keep running beside the new ones.
  EXPECT_TRUE(Eventually([&] {
    return cleanups == 4 && managers == 4 && serveCounts == 4 && resumes == 4 && writeBacks == 4;
  }));
  EXPECT_EQ(log->Count("INFO GATEWAY-PLUGIN Config reloaded. Cancel older client context"), 3);
  EXPECT_EQ(log->Count("INFO GATEWAY-PLUGIN Config reloaded. All event watchers stopped."), 3);
}

TEST_F(LifecycleTest, StopWaitsForTheServerAndClosesTheListener) {
  fenwary::testing::TempDir dir;
  auto l = namedpipes::CreatePipe(dir / "a2p", {});
  ASSERT_TRUE(l.ok());
  gs.p.store(l.value());
  StartClient();
  ASSERT_TRUE(Eventually([&] { return serverStarts.load() == 1; }));
  auto accepted = std::async(std::launch::async, [&] { return l.value()->Accept(); });
  mainToken.Cancel();
  ASSERT_EQ(accepted.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(accepted.get().ok());
  ASSERT_TRUE(Eventually([&] { return clientDone.load(); }));
  EXPECT_EQ(running.load(), 0);
  EXPECT_EQ(global.Count(), 0);
  const auto lines = log->Lines();
  std::vector<std::string> expected = {
      "INFO GATEWAY-PLUGIN Main Context has been cancelled.",
      "INFO GATEWAY-PLUGIN Main Context has been cancelled. All event watcher stopped. Stop client",
      "INFO GATEWAY-PLUGIN main Context has been cancelled. Closed server listener from client",
  };
  EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()), expected) << log->Dump();

  // A second close fails and is logged.
  GatewayServer again;
  again.Logger = log;
  again.GlobalWait = &global;
  again.LocalWait = &local;
  again.ReloadChan = std::make_shared<Channel<ReloadSignal>>(1);
  again.workers = Workers{};
  again.p.store(l.value());
  again.startClient(mainToken);
  EXPECT_TRUE(log->Has("ERROR GATEWAY-PLUGIN ClosingListnerFailed error occured while closing listener: close unix "))
      << log->Dump();
}

TEST_F(LifecycleTest, ServerCrashIsContained) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  gs.workers.HTTPServer = [serve = gs.workers.HTTPServer, calls](const CancelToken& t) {
    if (++*calls == 1) throw std::runtime_error("port in use");
    serve(t);
  };
  StartClient();
  ASSERT_TRUE(log->WaitFor("ERROR GATEWAY-PLUGIN StartServerFailed panic in startServer, Error: port in use, stack trace is \t\t"))
      << log->Dump();
  EXPECT_TRUE(local.WaitFor(5s));
  // A later reload does not wait for the crashed server.
  ASSERT_TRUE(gs.ReloadChan->Send({}));
  EXPECT_TRUE(Eventually([&] { return serverStarts.load() == 1; })) << log->Dump();
}

TEST_F(LifecycleTest, ReloadPostAfterStopDoesNotBlock) {
  StartClient();
  ASSERT_TRUE(Eventually([&] { return serverStarts.load() == 1; }));
  mainToken.Cancel();
  ASSERT_TRUE(Eventually([&] { return clientDone.load(); }));
  // Nobody drains the queue any more; a reload command must not hang the loop.
  EXPECT_FALSE(gs.ReloadChan->Send({}));
}

}  // namespace
}  // namespace fenwary::handler
