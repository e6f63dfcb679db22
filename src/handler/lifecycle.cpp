// The service lifecycle: one generation of workers at a time, restarted on a
// reload signal, stopped when the main token is cancelled.
#include <thread>

#include "common/logger/logger.h"
#include "common/runtime/crash.h"
#include "src/app/app.h"
#include "src/handler/gateway_server.h"
#include "src/listeners/process_exit.h"

namespace fenwary::handler {

void GatewayServer::startClient(CancelToken mainToken) {
  GlobalWait->Add(1);
  Guard([&] { runClient(mainToken); },
        [&](const std::string& what, const std::string& stack) {
          log()->Error(app::ServiceName, "StartHTTPClientFailed", "panic in startClient(),Error: %v, stack trace is %s",
                       what, stack);
        });
  GlobalWait->Done();
}

void GatewayServer::runClient(const CancelToken& mainToken) {
  const std::string& tx = app::ServiceName;
  auto reloads = ReloadChan;
  // Cancelling the main token closes the reload queue, which wakes the wait
  // below; a reload command posting after that no longer blocks.
  mainToken.OnCancel([reloads] { reloads->Close(); });

  CancelToken worker = mainToken.Derive();
  start(worker);

  for (;;) {
    std::optional<ReloadSignal> signal = reloads->Receive();
    if (!signal) mainToken.Wait();
    if (mainToken.Cancelled()) break;

    log()->Info(tx, "Config reloaded. Cancel older client context");
    worker.Cancel();
    LocalWait->Wait();
    log()->Info(tx, "Config reloaded. All event watchers stopped.");
    Cfg.store(model::SafeConfig().Get());
    // The next generation reloads the catalogue from the database; write the
    // changes of the last interval first so the reload cannot undo them.
    flushCatalogue();
    worker = mainToken.Derive();
    start(worker);
    log()->Info(tx, "Config reloaded. new client context started");
  }

  log()->Info(tx, "Main Context has been cancelled.");
  worker.Cancel();
  LocalWait->Wait();
  log()->Info(tx, "Main Context has been cancelled. All event watcher stopped. Stop client");
  if (auto listener = p.load()) {
    // Releases the request loop from its wait for the next connection.
    if (auto err = listener->Close()) {
      log()->Error(tx, "ClosingListnerFailed", "error occured while closing listener: %s", err);
    } else {
      log()->Info(tx, "main Context has been cancelled. Closed server listener from client");
    }
  }
}

void GatewayServer::start(const CancelToken& workerToken) {
  if (auto err = infraReady()) {
    log()->Error(app::ServiceName, "InfraReadyFailed", "infraReady failed with error: %v", err);
  }

  // Counted before the thread exists, so a restart right after this waits
  // for this server too.
  LocalWait->Add(1);
  std::thread([this, workerToken] {
    startServer(workerToken);
    LocalWait->Done();
  }).detach();

  if (workers.DownloadManager) {
    auto [serveCounts, resume] = workers.DownloadManager();
    spawnWorker("UpdatePackageServeCount", serveCounts);
    spawnWorker("ResumeDownloads", resume);
  }
  spawnWorker("CleanStaleDownloads", workers.Cleanup);
}

Error GatewayServer::infraReady() {
  const std::string& tx = app::ServiceName;
  log()->Info(tx, "Initialize sqlite database");
  if (workers.InitLocalDB) {
    if (auto err = workers.InitLocalDB()) return Errorf("InitDB fails with Error %v", err);
  }
  log()->Info(tx, "Initialize in-memory database");
  if (workers.InitCatalogue) {
    if (auto err = workers.InitCatalogue()) return Errorf("Init fails with Error %v", err);
  }
  if (workers.LoadCatalogue) {
    if (auto err = workers.LoadCatalogue()) return Errorf("Failed to load database from file with error: %v", err);
  }
  if (workers.LoadCatalogue && workers.FlushCatalogue && !catalogueLoaded_.exchange(true)) {
    listeners::SetFinalFlush([flush = workers.FlushCatalogue] { (void)flush(); });
  }
  spawnWorker("WriteToLocalDB", workers.WriteBack);
  return {};
}

void GatewayServer::flushCatalogue() {
  if (!catalogueLoaded_.load() || !workers.FlushCatalogue) return;
  if (auto err = workers.FlushCatalogue()) {
    log()->Error(app::ServiceName, "writeToLocalDBFailed", "Failed to save in-memory packaages to local-db with error %v",
                 err);
  }
}

void GatewayServer::startServer(CancelToken workerToken) {
  LocalWait->Add(1);
  Guard(
      [&] {
        if (workers.HTTPServer) {
          workers.HTTPServer(workerToken);
        } else {
          workerToken.Wait();
        }
      },
      [&](const std::string& what, const std::string& stack) {
        log()->Error(app::ServiceName, "StartServerFailed", "panic in startServer, Error: %v, stack trace is %s", what,
                     stack);
      });
  LocalWait->Done();
}

// Unbound workers run until the process ends; they hold copies of what they
// use. A crash that escapes a worker's own guard is logged and ends that
// worker only.
void GatewayServer::spawnWorker(const char* name, const Workers::Task& task) {
  if (!task) return;
  std::thread([logger = log(), name, task] {
    Guard(task, [&](const std::string& what, const std::string& stack) {
      logger->Error(app::ServiceName, "WorkerFailed", "panic in %s, Error: %v, stack trace is %s", name, what, stack);
    });
  }).detach();
}

}  // namespace fenwary::handler
