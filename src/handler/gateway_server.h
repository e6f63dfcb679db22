// GatewayServer: what start-up hands to the agent request loop and to the
// service lifecycle.
//
// Threads: Process runs on the main thread (one agent connection at a time);
// the lifecycle task (startClient) runs on its own thread. `Cfg` is read by
// the loop and replaced by the lifecycle task, so it is published through an
// atomic shared pointer. `p` is set by the loop before the lifecycle starts
// and closed by the lifecycle task when stopping.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "common/logger/log.h"
#include "common/namedpipes/namedpipes.h"
#include "common/runtime/error.h"
#include "common/runtime/sync.h"
#include "src/model/config.h"

namespace fenwary::protocol {
class Server;
class ServerFactory;
}  // namespace fenwary::protocol

namespace fenwary::handler {

struct ReloadSignal {};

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

  // The agent request loop; returns once `mainToken` is cancelled and the
  // listener has been closed.
  void Process(const CancelToken& mainToken);

  // Lifecycle (service workers); see lifecycle.cpp.
  void startClient(CancelToken mainToken);
  void start(const CancelToken& workerToken);
  Error infraReady();
  void startServer(CancelToken workerToken);

 private:
  void handleRequest(const namedpipes::ConnPtr& conn);
};

}  // namespace fenwary::handler
