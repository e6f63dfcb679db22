// The service lifecycle: storage prepared once, then one generation of
// workers at a time, replaced on a reload signal, stopped when the main
// token is cancelled.
#include "common/logger/logger.h"
#include "common/runtime/crash.h"
#include "src/app/app.h"
#include "src/handler/gateway_server.h"
#include "src/listeners/process_exit.h"

namespace fenwary::handler {

void GatewayServer::startClient(CancelToken mainToken) {
  GlobalWait->Add(1);
  const bool ended = Guard([&] { runClient(mainToken); },
                           [&](const std::string& what, const std::string& stack) {
                             log()->Error(app::ServiceName, "StartHTTPClientFailed",
                                          "panic in startClient(),Error: %v, stack trace is %s",
                                          what, strfmt::Verbatim{stack});
                           });
  if (!ended) {
    // No more reloads, but the process must still stop: an interrupt or
    // the shutdown command stops the workers and releases the request loop.
    Guard(
        [&] {
          mainToken.Wait();
          stopGeneration();
          closeListener();
        },
        [&](const std::string& what, const std::string& stack) {
          log()->Error(app::ServiceName, "StartHTTPClientFailed", "panic in startClient(),Error: %v, stack trace is %s",
                       what, strfmt::Verbatim{stack});
          closeListener();
        });
  }
  GlobalWait->Done();
}

void GatewayServer::runClient(const CancelToken& mainToken) {
  const std::string& tx = app::ServiceName;
  auto reloads = ReloadChan;
  // Cancelling the main token closes the reload queue, which wakes the wait
  // below; a reload command posting after that no longer blocks.
  mainToken.OnCancel([reloads] { reloads->Close(); });

  start(mainToken);

  for (;;) {
    std::optional<ReloadSignal> signal = reloads->Receive();
    if (!signal) mainToken.Wait();
    if (mainToken.Cancelled()) break;

    log()->Info(tx, "Config reloaded. Cancel older client context");
    const model::ConfigPtr cfg = model::SafeConfig().Get();
    // Keeps the last interval's changes in the file; the next generation
    // goes on with the catalogue as it is in memory.
    flushCatalogue();
    // Built before the old generation stops, so the next server takes over
    // the listening socket as soon as the old one lets it go.
    std::unique_ptr<Generation> next = newGeneration(cfg, mainToken);
    stopGeneration();
    log()->Info(tx, "Config reloaded. All event watchers stopped.");
    Cfg.store(cfg);
    current_ = std::move(next);
    current_->Start();
    log()->Info(tx, "Config reloaded. new client context started");
  }

  log()->Info(tx, "Main Context has been cancelled.");
  stopGeneration();
  log()->Info(tx, "Main Context has been cancelled. All event watcher stopped. Stop client");
  closeListener();
}

void GatewayServer::start(const CancelToken& mainToken) {
  if (auto err = infraReady()) {
    log()->Error(app::ServiceName, "InfraReadyFailed", "infraReady failed with error: %v", err);
  }
  current_ = newGeneration(Cfg.load(), mainToken);
  current_->Start();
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
  if (!catalogueLoaded_.exchange(true) && workers.FlushCatalogue) {
    listeners::SetFinalFlush([flush = workers.FlushCatalogue] { (void)flush(); });
  }
  return {};
}

std::unique_ptr<Generation> GatewayServer::newGeneration(const model::ConfigPtr& cfg, const CancelToken& mainToken) {
  GenerationLoops loops;
  if (workers.Generation) loops = workers.Generation(cfg ? cfg : std::make_shared<const model::Config>());
  // The stored table is written only from a catalogue that was loaded from it.
  if (!catalogueLoaded_.load()) loops.WriteBack = nullptr;
  // Downloads cut off by the end of the last process are resumed once; the
  // downloads of this process carry on across reloads by themselves.
  if (generations_ > 0) loops.Resume = nullptr;
  ++generations_;
  return std::make_unique<Generation>(generations_, cfg, std::move(loops), log(), mainToken, LocalWait,
                                      generationOptions);
}

void GatewayServer::stopGeneration() {
  // Generations whose loops were left running are released once they end.
  std::erase_if(retired_, [](const std::unique_ptr<Generation>& g) { return g->Ended(); });
  if (!current_) return;
  if (current_->Stop() && current_->Ended()) {
    current_.reset();
  } else {
    retired_.push_back(std::move(current_));
  }
}

void GatewayServer::closeListener() {
  auto listener = p.load();
  if (!listener) return;
  // Releases the request loop from its wait for the next connection.
  if (auto err = listener->Close()) {
    log()->Error(app::ServiceName, "ClosingListnerFailed", "error occured while closing listener: %s", err);
  } else {
    log()->Info(app::ServiceName, "main Context has been cancelled. Closed server listener from client");
  }
}

void GatewayServer::flushCatalogue() {
  if (!catalogueLoaded_.load() || !workers.FlushCatalogue) return;
  if (auto err = workers.FlushCatalogue()) {
    log()->Error(app::ServiceName, "writeToLocalDBFailed", "Failed to save in-memory packaages to local-db with error %v",
                 err);
  }
}

}  // namespace fenwary::handler
