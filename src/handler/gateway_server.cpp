/*
 * Serves commands from the agent core on the agent-to-plugin pipe and routes each one to a
 * handler. Process creates the listening pipe and publishes it in p. It then starts the lifecycle
 * thread, counted in GlobalWait, and accepts connections one at a time. Each connection gets a
 * read deadline, one pass through handleRequest, and is then closed. handleRequest builds a fresh
 * handler with getRouteHandler and answers with the handler's reply or with an error reply from
 * sendErrorResponse, except when the peer sends nothing or no handler matches the path. The
 * post-reply hook runs only after a reply has been sent.
 */
#include "src/handler/gateway_server.h"

#include <chrono>
#include <thread>

#include "common/logger/logger.h"
#include "common/protocol/exception.h"
#include "common/protocol/http.h"
#include "common/runtime/crash.h"
#include "src/app/app.h"
#include "src/config/config_loader.h"
#include "src/gatewayerror/gateway_error.h"
#include "src/listeners/commands.h"
#include "src/listeners/process_exit.h"
#include "src/listeners/reload.h"
#include "src/listeners/shutdown.h"

namespace fenwary::handler {
namespace {

// Pause after a failed accept, so a persistent failure (say, no descriptors
// left) does not spin; a cancelled main token ends it at once.
constexpr std::chrono::milliseconds kAcceptRetryPause{100};

}  // namespace

// Blocks until the lifecycle thread ends, which requires the main token to have been cancelled.
GatewayServer::~GatewayServer() {
  if (lifecycle_.joinable()) lifecycle_.join();
}

logger::LogPtr GatewayServer::log() const { return Logger ? Logger : logger::Get(); }

void GatewayServer::Process(const CancelToken& mainToken) {
  const std::string& tx = app::ServiceName;
  log()->Info(tx, "starting gateway server pipe");

  auto created = namedpipes::CreatePipe(AgentToPluginPipe, config::NamedPipesSecurityConfig());
  if (!created.ok()) {
    const Error& err = created.error();
    log()->Error(tx, "NamedPipCreationFailed", "error while creating pipe %v:", err);
    // Reported directly rather than queued, so the report is made before listeners::Exit ends the
    // process; this can block for the dial and reply limits.
    auto sent = gatewayerror::GetDal().SendError(err.Text(), tx);
    if (!sent.ok()) log()->Error(tx, "FailedToSendErrorToAC", "failed to send error to AC: %s", err);
    listeners::Exit(0);
    return;
  }
  namedpipes::ListenerPtr listener = created.value();
  // Published before the lifecycle thread exists, because that thread closes the listener when
  // stopping.
  p.store(listener);

  Guard(
      [&] {
        // The task's count is taken before its thread exists, so the wait
        // that ends start-up cannot miss it.
        GlobalWait->Add(1);
        lifecycle_ = std::thread([this, mainToken] {
          startClient(mainToken);
          GlobalWait->Done();
        });

        for (;;) {
          // Cancellation is seen only between connections and during the retry pause.
          if (mainToken.Cancelled()) break;
          auto conn = listener->Accept();
          if (!conn.ok()) {
            log()->Info(tx, "error while accepting request from AC %v:", conn.error());
            // WaitFor returns early on cancellation, and the check above then ends the loop. A
            // persistent accept failure gives about ten attempts per second.
            mainToken.WaitFor(kAcceptRetryPause);
            continue;
          }
          // A client that connects and sends nothing holds the loop for at most requestReadTimeout
          // (30 s by default).
          conn.value()->SetReadDeadline(std::chrono::steady_clock::now() + requestReadTimeout);
          handleRequest(protocol::ConnReader(conn.value()), protocol::ConnWriter(conn.value()));
          conn.value()->Close();
        }
        log()->Info(tx, "main context has been cancelled. Stop gateway server pipe");
      },
      [&](const std::string& what, const std::string& stack) {
        log()->Error(tx, "ProcessFailed", "panic in Process() with  error: %v, stack trace is %s",
                     what, strfmt::Verbatim{stack});
      });

  // Runs after the guarded loop, so the listener is also closed after a crash of the loop.
  if (auto err = listener->Close()) {
    log()->Error(tx, "FailedToClosePipe", "error occured while closing pipe: %s", err);
  } else {
    log()->Info(tx, "server listener has been closed");
  }
}

void GatewayServer::handleRequest(protocol::ReaderPtr reader, protocol::WriterPtr writer) {
  const std::string& tx = app::ServiceName;
  // A factory set beforehand is kept; otherwise the HTTP one is created on first use.
  if (!HttpServerFactory) HttpServerFactory = std::make_shared<protocol::http::ServerHTTPFactory>();
  // Replaced for every connection; sendErrorResponse writes through this member, so it must be set
  // before any error reply.
  server = HttpServerFactory->GetServer(std::move(reader), std::move(writer));

  auto req = server->ReceiveRequest();
  if (!req.ok()) {
    // The peer closed without a request: nothing to answer.
    if (protocol::IsEndOfStream(req.error())) return;
    Error coded = exception::New("ErrGatewayMsgListener", req.error());
    log()->Info(tx, "handleRequest %v", coded);
    sendErrorResponse(500, nullptr, coded);
    return;
  }

  auto handler = getRouteHandler(req.value());
  if (!handler.ok()) {
    log()->Error(tx, "ErrHandleRouteRequest", "Failed to get request handler, Err: %v", handler.error());
    // No reply is sent for an unmatched path; Process closes the connection afterwards.
    return;
  }

  auto reply = handler.value()->Handle(*req.value());
  if (!reply.ok()) {
    log()->Error(tx, "ErrHandleRouteRequest", "Failed to process request, Err: %v", reply.error());
    // A reply that comes with the error (a reload whose file cannot be read)
    // still tells the agent core what went wrong; the post-reply hook does
    // not run for a failed command.
    if (reply.has_value() && reply.value()) {
      if (auto err = server->SendResponse(*reply.value())) {
        log()->Error(tx, "ErrHandleRouteRequest", "error while sending response to AC, Err: %v", err);
      }
    } else {
      // The agent core waits for an answer to every command it sends.
      sendErrorResponse(500, nullptr, exception::New("ErrHandleRouteRequest", reply.error()));
    }
    return;
  }
  // Neither reply nor error: the handler has logged its failure; the agent
  // core is still told that the command failed.
  if (!reply.value()) {
    sendErrorResponse(500, nullptr,
                      exception::New("ErrHandleRouteRequest", Error::New("the command could not be carried out")));
    return;
  }

  if (auto err = server->SendResponse(*reply.value())) {
    log()->Error(tx, "ErrHandleRouteRequest", "error while sending response to AC, Err: %v", err);
    return;
  }
  // The hook runs only for handlers that implement PostHandleHook, and only once the reply has
  // been sent.
  if (auto* hook = dynamic_cast<model::PostHandleHook*>(handler.value().get())) {
    if (auto err = hook->PostRouteHook(*req.value(), *reply.value())) {
      log()->Error(tx, "ErrHandleRouteRequest", "Failed to process post route hook, Err: %v", err);
    }
  }
}

Result<model::HandlerPtr> GatewayServer::getRouteHandler(const protocol::RequestPtr& request) {
  if (!request) return Errorf("invalid request, req: %v", request);
  const model::ConfigPtr cfg = Cfg.load();
  const model::PluginPath paths = cfg ? cfg->PluginPath : model::PluginPath{};
  const std::string& path = request->Path;

  // A new handler is built for each request. Shutdown receives the cancel function and both wait
  // groups, so it can stop the service and wait for its tasks.
  if (path == paths.Shutdown) {
    auto h = std::make_shared<listeners::Shutdown>();
    h->cfg = cfg;
    h->logger = logger::Get();
    h->stop = CancelFunc;
    h->wg = GlobalWait;
    h->localwg = LocalWait;
    return model::HandlerPtr(h);
  }
  if (path == paths.ReloadConfig) return model::HandlerPtr(listeners::NewReload(ReloadChan));
  // Either handler may be absent, which is reported as no handler for the path.
  if (path == paths.Statistics || path == paths.Purging) {
    model::HandlerPtr h =
        path == paths.Statistics ? listeners::StatisticsHandler() : listeners::PurgingHandler();
    if (!h) return Errorf("no handler for request path, path: %s", path);
    return h;
  }
  return Errorf("invalid request path, path: %s", path);
}

void GatewayServer::sendErrorResponse(protocol::ResponseStatus status, protocol::ResponsePtr reply,
                                      const Error& cause) {
  // A null reply is replaced by a fresh response before the error status is set.
  if (!reply) reply = std::make_shared<protocol::Response>();
  reply->SetError(status, cause);
  if (auto err = server->SendResponse(*reply)) {
    log()->Error(app::ServiceName, "SendResponseToACFailed", "error while sending response: %v", err);
  }
}

}  // namespace fenwary::handler
