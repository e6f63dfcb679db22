// GatewayServer: what start-up hands to the agent request loop and to the
// service lifecycle.
//
// Start-up fills the fields and calls Process(mainToken) on the main thread.
// Process owns the agent-to-plugin socket: one connection, one request, one
// reply at a time. It starts the lifecycle task (startClient) on its own
// thread, which runs the workers of one generation at a time, restarts them
// on a reload signal and stops them when the main token is cancelled.
//
// Threads: `Cfg` is read by the loop and replaced by the lifecycle task
// (atomic shared pointer; records are immutable). `p` is set by the loop
// before the lifecycle starts and closed by the lifecycle when stopping.
// `server` is touched by the loop only. GlobalWait, LocalWait and the record
// itself must outlive the wait on GlobalWait that ends start-up.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "common/logger/log.h"
#include "common/namedpipes/namedpipes.h"
#include "common/protocol/protocol.h"
#include "common/runtime/error.h"
#include "common/runtime/sync.h"
#include "src/handler/workers.h"
#include "src/model/config.h"
#include "src/model/handler.h"

namespace fenwary::handler {

using ReloadSignal = model::ReloadSignal;

class GatewayServer {
 public:
  std::shared_ptr<protocol::Server> server;
  std::atomic<model::ConfigPtr> Cfg;
  logger::LogPtr Logger;
  std::function<void()> CancelFunc;
  WaitGroup* GlobalWait = nullptr;
  WaitGroup* LocalWait = nullptr;
  std::string AgentToPluginPipe;
  std::string PluginToAgentPipe;
  std::shared_ptr<Channel<ReloadSignal>> ReloadChan;
  std::atomic<namedpipes::ListenerPtr> p;
  std::shared_ptr<protocol::ServerFactory> HttpServerFactory;
  // What each generation runs; see workers.h.
  Workers workers = DefaultWorkers();

  // The agent request loop. Returns once `mainToken` is cancelled and the
  // listener has been closed, or after a crash of the loop (logged). When
  // the socket cannot be opened, reports it to the agent core and ends the
  // process with status 0 (listeners::Exit).
  void Process(const CancelToken& mainToken);

  // --- the loop's steps (used by Process; public for tests) ---

  // Serves one connection: reads one request, runs its handler, sends the
  // reply, runs the post-reply hook.
  void handleRequest(protocol::ReaderPtr reader, protocol::WriterPtr writer);
  // A new handler for the request's path, compared byte for byte with the
  // configured command paths in the order shutdown, reload, statistics, purge.
  Result<model::HandlerPtr> getRouteHandler(const protocol::RequestPtr& request);
  // Sends `reply` (a new one when null) turned into an error reply.
  void sendErrorResponse(protocol::ResponseStatus status, protocol::ResponsePtr reply, const Error& cause);

  // --- the service lifecycle ---

  // The lifecycle task's body: returns when the main token has been
  // cancelled, the HTTP server has stopped and the listener is closed.
  void startClient(CancelToken mainToken);
  // Prepares storage and launches the workers of one generation.
  void start(const CancelToken& workerToken);
  Error infraReady();
  // The HTTP server worker's body (holds one count of LocalWait).
  void startServer(CancelToken workerToken);

 private:
  void runClient(const CancelToken& mainToken);
  void spawnWorker(const char* name, const Workers::Task& task);
  void flushCatalogue();
  // Set once a generation has loaded the catalogue; only then may its
  // in-memory state be written back outside the periodic loop.
  std::atomic<bool> catalogueLoaded_{false};
  logger::LogPtr log() const;
};

}  // namespace fenwary::handler
