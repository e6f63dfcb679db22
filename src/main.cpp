// The gateway plug-in's entry point and start-up: arguments, the two-stage
// logger, the configuration, the interrupt, the agent core's logger socket,
// and the hand-over to the agent request loop on the main thread.
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <vector>

#include "common/app/app.h"
#include "common/clar/clar.h"
#include "common/logger/logger.h"
#include "common/namedpipes/namedpipes.h"
#include "common/protocol/http.h"
#include "common/runtime/strfmt.h"
#include "common/runtime/util.h"
#include "src/app/app.h"
#include "src/app/args.h"
#include "src/app/interrupt.h"
#include "src/config/config_loader.h"
#include "src/handler/gateway_server.h"
#include "src/listeners/logger_socket.h"
#include "src/listeners/process_exit.h"

namespace fenwary {
namespace {

// Steps arranged for the return of executeMain, run in reverse order.
class Deferred {
 public:
  ~Deferred() { RunAll(); }
  void Push(std::function<void()> fn) { steps_.push_back(std::move(fn)); }
  void RunAll() {
    while (!steps_.empty()) {
      auto fn = std::move(steps_.back());
      steps_.pop_back();
      fn();
    }
  }

 private:
  std::vector<std::function<void()>> steps_;
};

// Ends the process without running static destructors: workers of earlier
// generations may still be running (they live until the process ends).
[[noreturn]] void EndProcess(int status, bool flushLogger) {
  if (flushLogger) logger::Get()->Sync();
  std::cout.flush();
  std::fflush(nullptr);
  ::_exit(status);
}

bool g_mainRan = false;

}  // namespace
}  // namespace fenwary

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
// The process ends with _exit while its process-long pools (background
// tasks, downloads, the generation's release of the server) may hold threads
// that have finished and are reaped only on their next use: not a leak for a
// process that ends. Data races are still reported.
extern "C" const char* __tsan_default_options() { return "report_thread_leaks=0"; }
#endif
#endif

namespace fenwary {
namespace {

Error executeMain(const std::vector<std::string>& /*args: the process's own vector is read*/) {
  g_mainRan = true;
  // The server record (with its task counters) is awaited here but may
  // still be touched by tasks while the process ends; it lives as long as
  // the process does.
  auto* gs = new handler::GatewayServer();
  CancelToken mainToken = CancelToken::Root().Derive();
  Deferred deferred;
  deferred.Push([gs, mainToken] {
    mainToken.Cancel();
    gs->GlobalWait->Wait();
  });

  // First stage: a rotating file next to the program.
  logger::Config logCfg;
  logCfg.MaxSize = 1;
  logCfg.MaxAge = 10;
  logCfg.ServiceName = app::ServiceName;
  logCfg.LogLevel = logger::INFO();
  auto first = logger::Create(logCfg);
  if (!first.ok()) {
    return CodedText("LoggerInitFailed", strfmt::Format("error in initializing logger %+v", first.error()));
  }
  logger::LogPtr log = first.value();

  auto interrupt = std::make_shared<app::InterruptSubscription>(mainToken);
  deferred.Push([interrupt] { interrupt->Withdraw(); });

  app::ApplyArgs(process::Args(), clar::GetServiceInit());

  auto cfg = config::LoadConfig(clar::GetServiceInit().GetConfigPath());
  if (!cfg.ok()) {
    log->Error(app::ServiceName, "ConfigLoadFailed", "failed to load config with error: %v", cfg.error());
    EndProcess(1, true);
  }
  const model::ConfigPtr& conf = cfg.value();

  // Second stage: the configured size, age and level.
  logger::Config second = logCfg.Clone();
  second.MaxSize = conf->MaxLogFileSizeInMB;
  second.MaxAge = conf->OldLogFileToKeep;
  second.LogLevel = conf->LogLevel;
  auto updated = logger::Update(second);
  if (!updated.ok()) {
    return CodedText("FailedToUpdateLoggerCfg",
                     strfmt::Format("logger config update failed with error: %v", updated.error()));
  }
  log = updated.value();

  log->Info(app::ServiceName, "Configuration MaxAllowedSizeInMB: %d, OldDownloadsToKeepInDays : %d",
            conf->MaxAllowedSizeInMBInt, conf->OldDownloadsToKeepInDaysInt);

  auto pipe = namedpipes::Dial(app::LoggerPipe, app::oneMin);
  if (!pipe.ok()) return pipe.error();
  // Log calls hand their lines to a writer on this connection and go on; it
  // sends them to the agent core whole and in order.
  listeners::AttachLoggerSocket(log, pipe.value());
  deferred.Push([log] {
    if (auto err = listeners::CloseLoggerSocket()) {
      log->Error(app::ServiceName, "FailedToClosePipe", "error occurred while closing pipe: %s with error: %s",
                 app::LoggerPipe, err);
    }
  });

  gs->Cfg.store(conf);
  gs->Logger = log;
  gs->CancelFunc = [mainToken] { mainToken.Cancel(); };
  gs->workers = handler::DefaultWorkers(mainToken);
  gs->AgentToPluginPipe = app::AgentToPluginPipe;
  gs->PluginToAgentPipe = app::PluginToAgentPipe;
  gs->ReloadChan = std::make_shared<Channel<handler::ReloadSignal>>(1);
  gs->HttpServerFactory = std::make_shared<protocol::http::ServerHTTPFactory>();

  gs->Process(mainToken);
  // An interrupt ends here: keep the catalogue's last changes.
  listeners::RunFinalFlush();
  return {};
}

}  // namespace
}  // namespace fenwary

int main(int argc, char** argv) {
  using namespace fenwary;
  // Only the interrupt task takes SIGINT and SIGTERM; block them before any
  // thread exists.
  app::BlockInterrupt();
  process::SetArgs(argc, argv);

  Error err = appframe::Create(
      executeMain, "<config file> <log file> <agent-to-plugin socket> <plugin-to-agent socket> <logger socket>");
  if (err) {
    logger::Get()->Error(app::ServiceName, "AppInitFailed", "error in initializing app with error %v", err);
  }
  EndProcess(0, g_mainRan || err);
}
