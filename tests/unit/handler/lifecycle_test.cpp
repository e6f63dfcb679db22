/*
 * Drives the gateway server's client lifecycle with probe loops in place of the real server,
 * write-back, count-serving, resume and cleanup workers. The lifecycle covers storage setup,
 * per-configuration generations of worker loops, reloads, crashes and shutdown. workers.Generation
 * builds each generation from the current config, and here it returns LoopProbe loops that record
 * their starts, ends and overlaps. Tests post reload signals on ReloadChan, cancel mainToken, or
 * make a loop throw or ignore its token, then read the probe and the captured log. startClient
 * runs on its own thread, and TearDown cancels it and waits on both wait groups.
 */
#include <gtest/gtest.h>

#include <array>
#include <future>
#include <map>

#include "src/app/app.h"
#include "src/handler/gateway_server.h"
#include "tests/unit/handler/test_support.h"

namespace fenwary::handler {
namespace {

using namespace std::chrono_literals;
using testsupport::CaptureLog;
using fenwary::testing::Eventually;

// Indexes the probe arrays; kKinds is their size.
enum Kind { kServer, kWriteBack, kServeCounts, kResume, kCleanup, kKinds };
constexpr std::array<const char*, kKinds> kKindNames = {"server", "writeback", "servecounts", "resume", "cleanup"};

// Counts the loops of every kind as they run: how many run now, the most
// that ever ran at once, how many started, and the port of the
// configuration each started with.
struct LoopProbe {
  std::mutex mu;
  std::array<int, kKinds> running{}, maxRunning{}, starts{};  // guarded by mu
  std::vector<int64_t> serverPorts;                           // guarded by mu

  void Enter(Kind k, int64_t port) {
    std::lock_guard<std::mutex> l(mu);
    // The maximum is taken after the increment. A MaxRunning of 1 therefore means two loops of one
    // kind never overlapped.
    maxRunning[k] = std::max(maxRunning[k], ++running[k]);
    ++starts[k];
    if (k == kServer) serverPorts.push_back(port);
  }
  void Leave(Kind k) {
    std::lock_guard<std::mutex> l(mu);
    --running[k];
  }
  int Running(Kind k) {
    std::lock_guard<std::mutex> l(mu);
    return running[k];
  }
  int Starts(Kind k) {
    std::lock_guard<std::mutex> l(mu);
    return starts[k];
  }
  int MaxRunning(Kind k) {
    std::lock_guard<std::mutex> l(mu);
    return maxRunning[k];
  }
  std::vector<int64_t> Ports() {
    std::lock_guard<std::mutex> l(mu);
    return serverPorts;
  }

  // A loop of kind `k` that runs until its token is cancelled (the
  // resumption ends by itself).
  GenerationLoops::Loop Loop(Kind k, int64_t port) {
    // The 5 ms pause before Leave widens the window in which a next generation started too early
    // would overlap this loop and show in maxRunning.
    return [this, k, port](const CancelToken& t) {
      Enter(k, port);
      if (k != kResume) t.Wait();
      std::this_thread::sleep_for(5ms);  // ending takes a moment
      Leave(k);
    };
  }
  GenerationLoops Loops(const model::ConfigPtr& cfg) {
    GenerationLoops g;
    // The port is -1 when no config is given. The probe server returns a null object, so a stop
    // has nothing to release.
    const int64_t port = cfg ? cfg->Port : -1;
    g.HTTPServer = [this, port](const CancelToken& t) -> std::shared_ptr<void> {
      Enter(kServer, port);
      t.Wait();
      Leave(kServer);
      return nullptr;
    };
    g.WriteBack = Loop(kWriteBack, port);
    g.ServeCounts = Loop(kServeCounts, port);
    g.Resume = Loop(kResume, port);
    g.Cleanup = Loop(kCleanup, port);
    return g;
  }
};

class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gs.Logger = log;
    // Capacity 1: a reload posted while one is still pending waits. The global config is set to
    // port 1 and also stored in gs.Cfg as the first generation's config.
    gs.ReloadChan = std::make_shared<Channel<ReloadSignal>>(1);
    gs.generationOptions.serverRestartPause = 50ms;
    gs.workers = Workers{};
    gs.workers.Generation = [this](const model::ConfigPtr& cfg) { return probe.Loops(cfg); };
    model::SafeConfig().ReplaceConfig(Port(1));
    gs.Cfg.store(model::SafeConfig().Get());
  }
  void TearDown() override {
    mainToken.Cancel();
    if (client.joinable()) {
      // If startClient has not returned within 30 s, joining would hang the whole suite, so the
      // test aborts after dumping the log.
      if (!Eventually([&] { return clientDone.load(); }, 30s)) {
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
  static model::ConfigPtr Port(int64_t port) {
    auto c = std::make_shared<model::Config>();
    c->Port = port;
    return c;
  }
  bool AllRunning(int servers = 1) {
    // The resume loop is left out because it ends by itself and is not running afterwards.
    return probe.Running(kServer) == servers && probe.Running(kWriteBack) == 1 && probe.Running(kServeCounts) == 1 &&
           probe.Running(kCleanup) == 1;
  }

  std::shared_ptr<CaptureLog> log = std::make_shared<CaptureLog>();
  CancelToken mainToken = CancelToken::Root();
  LoopProbe probe;
  GatewayServer gs;
  // The record owns its counters.
  WaitGroup& global = *gs.GlobalWait;
  WaitGroup& local = *gs.LocalWait;
  std::thread client;
  std::atomic<bool> clientDone{false};
};

TEST_F(LifecycleTest, InfraReadyStepsInOrderAndTheirFailures) {
  struct Case {
    const char* failing;
    std::vector<std::string> called;
    std::string error;
  } cases[] = {
      {"", {"db", "catalogue", "load"}, ""},
      {"db", {"db"}, "InitDB fails with Error db broken"},
      {"catalogue", {"db", "catalogue"}, "Init fails with Error catalogue broken"},
      {"load", {"db", "catalogue", "load"}, "Failed to load database from file with error: load broken"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> called;
    // Each step records its name and fails only when it is the case's failing step. This lets the
    // case check both the call order and that steps after a failure are skipped.
    auto step = [&](std::string name) {
      return [&, name]() -> Error {
        called.push_back(name);
        return name == c.failing ? Error::New(name + " broken") : Error();
      };
    };
    gs.workers.InitLocalDB = step("db");
    gs.workers.InitCatalogue = step("catalogue");
    gs.workers.LoadCatalogue = step("load");
    Error err = gs.infraReady();
    EXPECT_EQ(err.Text(), c.error) << c.failing;
    EXPECT_EQ(called, c.called) << c.failing;
  }
  // The sqlite line appears in all 4 cases. The in-memory line appears only in the 3 cases where
  // the database step passed.
  EXPECT_EQ(log->Count("INFO GATEWAY-PLUGIN Initialize sqlite database"), 4);
  EXPECT_EQ(log->Count("INFO GATEWAY-PLUGIN Initialize in-memory database"), 3);
}

TEST_F(LifecycleTest, StorageFailureIsLoggedTheServerStartsAndNothingIsWrittenBack) {
  gs.workers.InitLocalDB = [] { return Error::New("disk gone"); };
  StartClient();
  // A storage failure does not stop startup: the server and cleanup loops still run.
  ASSERT_TRUE(Eventually([&] { return probe.Running(kServer) == 1 && probe.Running(kCleanup) == 1; }));
  EXPECT_TRUE(log->Has("ERROR GATEWAY-PLUGIN InfraReadyFailed infraReady failed with error: InitDB fails with Error disk gone"))
      << log->Dump();
  ASSERT_TRUE(gs.ReloadChan->Send({}));
  ASSERT_TRUE(log->WaitFor("Config reloaded. new client context started"));
  ASSERT_TRUE(Eventually([&] { return probe.Starts(kServer) == 2 && probe.Running(kServer) == 1; }));
  // An unloaded catalogue is never written over the stored table.
  EXPECT_EQ(probe.Starts(kWriteBack), 0);
}

TEST_F(LifecycleTest, ReloadsReplaceEveryLoopAndStorageIsPreparedOnce) {
  std::atomic<int> dbInits{0}, loads{0}, flushes{0};
  gs.workers.InitLocalDB = [&] { return ++dbInits, Error(); };
  gs.workers.LoadCatalogue = [&] { return ++loads, Error(); };
  gs.workers.FlushCatalogue = [&] { return ++flushes, Error(); };
  StartClient();
  ASSERT_TRUE(Eventually([&] { return AllRunning(); })) << log->Dump();

  // Reloads in quick succession, each with a new record: a post waits while
  // one is pending.
  for (int i = 2; i <= 4; ++i) {
    model::SafeConfig().ReplaceConfig(Port(i));
    ASSERT_TRUE(gs.ReloadChan->Send({}));
  }
  ASSERT_TRUE(Eventually([&] { return log->Count("Config reloaded. new client context started") == 3; }))
      << log->Dump();
  ASSERT_TRUE(Eventually([&] { return AllRunning(); })) << log->Dump();
  EXPECT_EQ(gs.Cfg.load()->Port, 4);
  // Never two loops of a kind at once; every earlier one has ended.
  for (int k = 0; k < kKinds; ++k) EXPECT_EQ(probe.MaxRunning(Kind(k)), 1) << kKindNames[k];
  EXPECT_EQ(probe.Starts(kServer), 4);
  EXPECT_EQ(probe.Starts(kCleanup), 4);
  EXPECT_EQ(probe.Ports().back(), 4);
  // Storage is rebuilt and loaded once; every reload flushes first.
  EXPECT_EQ(dbInits.load(), 1);
  EXPECT_EQ(loads.load(), 1);
  // One flush per reload: 3 reloads, 3 flushes.
  EXPECT_EQ(flushes.load(), 3);
  // Unfinished downloads are resumed by the first generation only.
  EXPECT_EQ(probe.Starts(kResume), 1);
  EXPECT_EQ(log->Count("INFO GATEWAY-PLUGIN Config reloaded. Cancel older client context"), 3);
  EXPECT_EQ(log->Count("INFO GATEWAY-PLUGIN Config reloaded. All event watchers stopped."), 3);
  EXPECT_FALSE(log->Has("WorkerNotStopped"));

  mainToken.Cancel();
  ASSERT_TRUE(Eventually([&] { return clientDone.load(); }));
  for (int k = 0; k < kKinds; ++k) EXPECT_EQ(probe.Running(Kind(k)), 0) << kKindNames[k];
}

TEST_F(LifecycleTest, ALoopThatIgnoresItsTokenIsReportedAndDoesNotHoldTheNextGeneration) {
  // A loop that outlives this bound after cancellation is logged as WorkerNotStopped and left
  // running.
  gs.generationOptions.stopBound = 200ms;
  std::atomic<bool> release{false};
  std::atomic<int> generation{0};
  gs.workers.Generation = [&](const model::ConfigPtr& cfg) {
    GenerationLoops g = probe.Loops(cfg);
    if (++generation == 1) {
      // The first generation's cleanup ignores its token until release is set, so stopping that
      // generation cannot wait for it.
      g.Cleanup = [&](const CancelToken&) {
        probe.Enter(kCleanup, 0);
        while (!release.load()) std::this_thread::sleep_for(1ms);
        probe.Leave(kCleanup);
      };
    }
    return g;
  };
  StartClient();
  ASSERT_TRUE(Eventually([&] { return AllRunning(); }));
  ASSERT_TRUE(gs.ReloadChan->Send({}));
  ASSERT_TRUE(log->WaitFor("Config reloaded. new client context started", 5s)) << log->Dump();
  EXPECT_TRUE(log->Has("ERROR GATEWAY-PLUGIN WorkerNotStopped CleanStaleDownloads of generation 1 did not stop within "
                       "200ms; left running"))
      << log->Dump();
  ASSERT_TRUE(Eventually([&] { return probe.Running(kServer) == 1 && probe.Running(kWriteBack) == 1; }));
  EXPECT_EQ(probe.Starts(kServer), 2);
  // The stubborn loop ends later; the next stop releases its generation.
  release = true;
  // The stubborn loop has left, and only the second generation's cleanup runs. The next reload
  // must not report it again, which the count of 1 below checks.
  ASSERT_TRUE(Eventually([&] { return probe.Running(kCleanup) == 1; }));
  ASSERT_TRUE(gs.ReloadChan->Send({}));
  ASSERT_TRUE(Eventually([&] { return log->Count("Config reloaded. new client context started") == 2; }));
  EXPECT_EQ(log->Count("WorkerNotStopped"), 1);
}

TEST_F(LifecycleTest, StopWaitsForTheWorkersAndClosesTheListener) {
  fenwary::testing::TempDir dir;
  auto l = namedpipes::CreatePipe(dir / "a2p", {});
  ASSERT_TRUE(l.ok());
  gs.p.store(l.value());
  StartClient();
  ASSERT_TRUE(Eventually([&] { return AllRunning(); }));
  // Accept blocks until the listener is closed. Cancelling mainToken must close it, making this
  // call fail within 5 s.
  auto accepted = std::async(std::launch::async, [&] { return l.value()->Accept(); });
  mainToken.Cancel();
  ASSERT_EQ(accepted.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(accepted.get().ok());
  ASSERT_TRUE(Eventually([&] { return clientDone.load(); }));
  for (int k = 0; k < kKinds; ++k) EXPECT_EQ(probe.Running(Kind(k)), 0) << kKindNames[k];
  EXPECT_EQ(global.Count(), 0);
  const auto lines = log->Lines();
  std::vector<std::string> expected = {
      "INFO GATEWAY-PLUGIN Main Context has been cancelled.",
      "INFO GATEWAY-PLUGIN Main Context has been cancelled. All event watcher stopped. Stop client",
      "INFO GATEWAY-PLUGIN main Context has been cancelled. Closed server listener from client",
  };
  // These must be the last three log lines, in this order, after everything else has stopped.
  EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()), expected) << log->Dump();

  // A second close fails and is logged.
  GatewayServer again;
  again.Logger = log;
  again.ReloadChan = std::make_shared<Channel<ReloadSignal>>(1);
  again.workers = Workers{};
  again.p.store(l.value());
  again.startClient(mainToken);
  EXPECT_TRUE(log->Has("ERROR GATEWAY-PLUGIN ClosingListnerFailed error occured while closing listener: close unix "))
      << log->Dump();
}

TEST_F(LifecycleTest, CrashedServerIsStartedAgainAfterAPause) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  gs.workers.Generation = [this, calls](const model::ConfigPtr& cfg) {
    GenerationLoops g = probe.Loops(cfg);
    // The first call throws. It is logged as StartServerFailed, and the server is started again
    // after serverRestartPause.
    g.HTTPServer = [serve = g.HTTPServer, calls](const CancelToken& t) {
      if (++*calls == 1) throw std::runtime_error("accept loop broke");
      return serve(t);
    };
    return g;
  };
  StartClient();
  ASSERT_TRUE(log->WaitFor("ERROR GATEWAY-PLUGIN StartServerFailed panic in startServer, Error: accept loop broke, "
                           "stack trace is \t\t"))
      << log->Dump();
  ASSERT_TRUE(Eventually([&] { return probe.Running(kServer) == 1; })) << log->Dump();
  EXPECT_EQ(calls->load(), 2);
  // The test expects LocalWait's count to be 1 once the restarted server runs.
  EXPECT_EQ(local.Count(), 1);
  // A server that returns (it could not listen) stays down until a reload.
  gs.workers.Generation = [this](const model::ConfigPtr& cfg) {
    GenerationLoops g = probe.Loops(cfg);
    // A server that returns normally is not a crash. It is not restarted, LocalWait drains, and
    // StartServerFailed stays at one entry.
    g.HTTPServer = [](const CancelToken&) { return std::shared_ptr<void>(); };
    return g;
  };
  ASSERT_TRUE(gs.ReloadChan->Send({}));
  ASSERT_TRUE(log->WaitFor("Config reloaded. new client context started"));
  EXPECT_TRUE(local.WaitFor(5s));
  EXPECT_EQ(log->Count("StartServerFailed"), 1);
}

TEST_F(LifecycleTest, CrashOfTheLifecycleStillLetsTheProcessStop) {
  fenwary::testing::TempDir dir;
  auto l = namedpipes::CreatePipe(dir / "a2p", {});
  ASSERT_TRUE(l.ok());
  gs.p.store(l.value());
  std::atomic<int> builds{0};
  gs.workers.Generation = [&](const model::ConfigPtr& cfg) {
    // The second build, triggered by the reload, throws. The first generation's loops must still
    // be running after the error is logged.
    if (++builds == 2) throw std::runtime_error("bad generation");
    return probe.Loops(cfg);
  };
  StartClient();
  ASSERT_TRUE(Eventually([&] { return AllRunning(); }));
  ASSERT_TRUE(gs.ReloadChan->Send({}));
  ASSERT_TRUE(log->WaitFor("ERROR GATEWAY-PLUGIN StartHTTPClientFailed panic in startClient(),Error: bad generation"))
      << log->Dump();
  EXPECT_TRUE(AllRunning());
  auto accepted = std::async(std::launch::async, [&] { return l.value()->Accept(); });
  mainToken.Cancel();
  // Even after the crash, cancelling closes the listener, so the pending Accept fails, and every
  // loop stops.
  ASSERT_EQ(accepted.wait_for(15s), std::future_status::ready);
  EXPECT_FALSE(accepted.get().ok());
  ASSERT_TRUE(Eventually([&] { return clientDone.load(); }));
  for (int k = 0; k < kKinds; ++k) EXPECT_EQ(probe.Running(Kind(k)), 0) << kKindNames[k];
}

TEST_F(LifecycleTest, ReloadPostAfterStopDoesNotBlock) {
  StartClient();
  ASSERT_TRUE(Eventually([&] { return probe.Running(kServer) == 1; }));
  mainToken.Cancel();
  ASSERT_TRUE(Eventually([&] { return clientDone.load(); }));
  // Nobody drains the queue any more; a reload command must not hang the loop.
  EXPECT_FALSE(gs.ReloadChan->Send({}));
}

TEST(GenerationTest, RequestsInFlightOfAStoppedServerDoNotHoldTheStop) {
  // The server object's release waits for requests in flight.
  struct InFlight {
    explicit InFlight(std::atomic<bool>* d) : done(d) {}
    ~InFlight() {
      while (!done->load()) std::this_thread::sleep_for(1ms);
    }
    std::atomic<bool>* done;
  };
  std::atomic<bool> done{false};
  GenerationLoops loops;
  loops.HTTPServer = [&](const CancelToken& t) {
    t.Wait();
    return std::shared_ptr<void>(std::make_shared<InFlight>(&done));
  };
  auto log = std::make_shared<CaptureLog>();
  GenerationOptions options;
  options.stopBound = 5s;
  // Generation number 1, with a root token and a 5 s stop bound. The loop itself ends as soon as
  // its token is cancelled.
  Generation g(1, nullptr, loops, log, CancelToken::Root(), nullptr, options);
  g.Start();
  const auto start = std::chrono::steady_clock::now();
  // Stop returns true within 2 s even though the released object is still waiting. Ended stays
  // false until done is set.
  EXPECT_TRUE(g.Stop());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_FALSE(g.Ended());
  done = true;
  EXPECT_TRUE(Eventually([&] { return g.Ended(); }));
  // The loop returned promptly, so a slow release is not reported as a loop that did not stop.
  EXPECT_FALSE(log->Has("WorkerNotStopped")) << log->Dump();
}

}  // namespace
}  // namespace fenwary::handler
