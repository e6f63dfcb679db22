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
// `server` is touched by the loop only. The record owns its two task
// counters and shares them with the tasks that hold them; the record itself
// must outlive the wait on GlobalWait that ends start-up.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/logger/log.h"
#include "common/namedpipes/namedpipes.h"
#include "common/protocol/protocol.h"
#include "common/runtime/error.h"
#include "common/runtime/sync.h"
#include "src/handler/generation.h"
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
  const std::shared_ptr<WaitGroup> GlobalWait = std::make_shared<WaitGroup>();
  const std::shared_ptr<WaitGroup> LocalWait = std::make_shared<WaitGroup>();
  std::string AgentToPluginPipe;
  std::string PluginToAgentPipe;
  std::shared_ptr<Channel<ReloadSignal>> ReloadChan;
  std::atomic<namedpipes::ListenerPtr> p;
  std::shared_ptr<protocol::ServerFactory> HttpServerFactory;
  // What each generation runs; see workers.h.
  Workers workers = DefaultWorkers();

  GatewayServer() = default;
  // Waits for the lifecycle task (the main token must have been cancelled).
  ~GatewayServer();
  GatewayServer(const GatewayServer&) = delete;
  GatewayServer& operator=(const GatewayServer&) = delete;

  // A connection must deliver its whole request within this time; it is
  // closed otherwise, so that later commands never wait behind it.
  std::chrono::nanoseconds requestReadTimeout = std::chrono::seconds(30);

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
  // cancelled, the workers have stopped and the listener is closed. After a
  // crash of its own (logged) it still waits for the main token and stops.
  void startClient(CancelToken mainToken);
  // Once per process: prepares storage, then starts the first generation.
  void start(const CancelToken& mainToken);
  // The start-up steps of storage: database rebuild, catalogue load.
  Error infraReady();

  // Bounds of a generation's stop and of a crashed server's restart.
  GenerationOptions generationOptions;

 private:
  void runClient(const CancelToken& mainToken);
  // Builds the next generation from `cfg` (the first one also resumes
  // unfinished downloads).
  std::unique_ptr<Generation> newGeneration(const model::ConfigPtr& cfg, const CancelToken& mainToken);
  // Stops the current generation (bounded); keeps it until its threads end.
  void stopGeneration();
  void closeListener();
  void flushCatalogue();
  // Set once start-up has loaded the catalogue; only then may its in-memory
  // state be written back.
  std::atomic<bool> catalogueLoaded_{false};
  std::thread lifecycle_;  // the lifecycle task, started by Process
  uint64_t generations_ = 0;                       // lifecycle thread only
  std::unique_ptr<Generation> current_;            // lifecycle thread only
  std::vector<std::unique_ptr<Generation>> retired_;  // lifecycle thread only: loops left running
  logger::LogPtr log() const;
};

}  // namespace fenwary::handler
