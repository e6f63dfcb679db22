/*
 * Wires the server together and runs it. StartHTTPServer makes the probe executor, builds route
 * handlers around copies of the services, hands them to BuildRoutes with a rate limiter, and
 * starts a ServerCore. A watcher thread runs shutdown, which writes client statistics at each
 * interval until stopWatch_ is cancelled, then cancels probes, shuts the core down and writes them
 * once more. The destructor undoes this in order: watcher, probes, core.
 */
#include "src/server/http_server.h"

#include <chrono>

#include "apimodel/gateway/records.h"
#include "common/runtime/strfmt.h"
#include "common/runtime/timeutil.h"
#include "src/app/app.h"
#include "src/server/rate_limiter.h"
#include "src/server/client_stats.h"
#include "src/server/server_core.h"
#include "src/utils/utils.h"

namespace fenwary::server {

namespace {
const std::string& kTx = app::ServiceName;
}

Handler HTTPServer::cros(Handler next) const {
  // Set before next runs, so every reply carries the header, refusals included, unless the handler
  // sets it again.
  return [next = std::move(next)](ResponseWriter& w, const Request& r) {
    w.Headers().Set("Access-Control-Allow-Origin", "*");
    next(w, r);
  };
}

Handler HTTPServer::logging(Handler next) const {
  return [this, next = std::move(next)](ResponseWriter& w, const Request& r) {
    const auto start = std::chrono::steady_clock::now();
    const std::string_view endpointID = r.Headers.Find("endpointID");
    w.Headers().Set("EndpointId", endpointID);
    next(w, r);
    // The end is read only for a line that is written.
    if (!Logger->Enabled(logger::DEBUG())) return;
    const Duration took = std::chrono::steady_clock::now() - start;
    // The time covers only next returning; a deferred reply finished later on another thread is
    // not counted.
    Logger->Debug(endpointID, "method: %v url: %v address: %v time: %v", r.Method, r.Path,
                  r.RemoteAddr, took);
  };
}

void WriteStatusReply(ResponseWriter& w, std::string_view status, std::string_view message, int httpStatus) {
  w.Headers().Set("Content-Type", "application/json");
  // Status first: WriteWith calls WriteHeader(200), and only the first call counts. A status the
  // handler set earlier still wins.
  w.WriteHeader(httpStatus);
  w.WriteWith([&](std::string& body) {
    gateway::PackageStatus::AppendJSON(body, status, httpStatus, message);
    body += '\n';
  });
}

void RefuseDownload(const logger::LogPtr& log, ErrorReporter* reporter, const std::string& endpointID,
                    const std::string& url, const std::string& errorCode, const std::string& errorMsg,
                    ResponseWriter& w) {
  // The same text is logged, posted with errorCode in front, and returned as the JSON message with
  // errorCode as its status.
  const std::string msg = strfmt::Format("endpointID %s downloading url %s from gateway - %s",
                                         endpointID, url, errorMsg);
  log->Error(endpointID, errorCode, "%s", msg);
  // Post, not SendError, so the request thread does not wait for the agent core; with a null
  // reporter nothing is reported.
  if (reporter) reporter->Post(strfmt::Format("%s : %s", errorCode, msg), std::string(kTx));
  WriteStatusReply(w, errorCode, msg, 500);
}

void HTTPServer::renderResponse(ResponseWriter& w, const Request&, std::string_view status,
                                std::string_view message, int httpStatus) const {
  WriteStatusReply(w, status, message, httpStatus);
}

void HTTPServer::sendError(const std::string& endpointID, const std::string& url,
                           const std::string& errorCode, const std::string& errorMsg,
                           ResponseWriter& w, const Request&) const {
  RefuseDownload(Logger, errorDal.get(), endpointID, url, errorCode, errorMsg, w);
}

DownloadServices HTTPServer::downloadServices() const {
  // Probes is read now, so StartHTTPServer must call this after making Probes, or the handler runs
  // size probes on its own thread.
  return DownloadServices{Cfg, Logger, DownloadManagerFactoryImpl, ChecksumServiceImpl, errorDal, DBGatewayHandle,
                          Probes};
}

FileServices HTTPServer::fileServices() const {
  // Each call builds a new FileServices. The "/file/" route keeps the one built at start, while
  // handleFile and isResourceAccessAllowed build one per call.
  return FileServices{Cfg, Logger, ClientStats(DBGatewayHandle), Catalogue, Env};
}

bool HTTPServer::isResourceAccessAllowed(std::string_view path) const {
  return fileServices().isResourceAccessAllowed(path);
}

void HTTPServer::handleFile(ResponseWriter& w, const Request& r) { ServeFile(fileServices(), w, r); }

void HTTPServer::health(ResponseWriter& w, const Request& r) const {
  // Zero means not started: 503 with an empty status member.
  if (Uptime == 0) {
    renderResponse(w, r, "", "Service is not working", 503);
    return;
  }
  const Duration up(Time::Now().UnixNano() - Uptime);
  // The thread's buffer: no allocation per reply once it has grown.
  thread_local std::string message;
  message.assign("gateway server uptime: ");
  AppendDuration(message, up);
  renderResponse(w, r, "", message, 200);
}

void HTTPServer::notImplemented(ResponseWriter& w, const Request& r) const {
  renderResponse(w, r, gateway::DoesNotExists, "invalid url!", 501);
}

HTTPServer::~HTTPServer() {
  // Cancelling releases the watcher's wait, so join returns once shutdown has run.
  stopWatch_.Cancel();
  if (watcher_.joinable()) watcher_.join();
  // Deferred replies go back to their connections before those go away.
  if (Probes) {
    Probes->Cancel();
    Probes->Join();
  }
  core_.reset();
}

void HTTPServer::shutdown(const CancelToken& ctx) {
  while (!stopWatch_.WaitFor(Settings.clientStatsInterval)) writeClientStatistics();
  // Only a cancelled ctx is a shutdown request; the destructor and a failed listen cancel
  // stopWatch_ alone.
  if (ctx.Cancelled()) Logger->Info(kTx, "shutdown request (/shutdown %v)", ctx);
  // Probes not yet started are dropped (their connections close); those
  // running finish within their own limit, like any request in flight.
  if (Probes) Probes->Cancel();
  Error err = core_->Shutdown();
  if (err && ctx.Cancelled()) {
    Logger->Error(kTx, "GracefullShutdownError", "could not gracefully shutdown the server: %s\n",
                  err);
  }
  // What the last requests counted goes to the database with this server.
  writeClientStatistics();
}

void HTTPServer::StartHTTPServer(const CancelToken& ctx) {
  const std::string addr = strfmt::Format("%v:%v", Cfg->Hostname, Cfg->Port);
  // At most MaxConcurrentRequests in the rate-limited routes.
  auto limiter = std::make_shared<RateLimiter>(static_cast<double>(Cfg->MaxConcurrentRequests));

  // Size probes of new packages wait here, not on a request thread.
  if (!Probes) {
    Probes = std::make_shared<ProbeExecutor>([](const std::string& url) { return utils::DownloadSize(url); },
                                             Logger);
  }

  RouteHandlers routes;
  if (download) {
    routes.download = [handle = download, services = downloadServices()](ResponseWriter& w, const Request& r) {
      handle(services, w, r);
    };
  }
  routes.file = [services = fileServices()](ResponseWriter& w, const Request& r) { ServeFile(services, w, r); };
  // These capture this, so the object must outlive the core; the destructor resets core_ last.
  routes.health = [this](ResponseWriter& w, const Request& r) { health(w, r); };
  routes.notImplemented = [this](ResponseWriter& w, const Request& r) { notImplemented(w, r); };
  routes.logging = [this](Handler h) { return logging(std::move(h)); };
  routes.cros = [this](Handler h) { return cros(std::move(h)); };
  Handler handler = BuildRoutes(std::move(routes), std::move(limiter));

  // Uptime now counts from serving, not from construction.
  Uptime = Time::Now().UnixNano();
  // Only file serving waits for the disk and the database; download
  // decisions answer from memory and hand their size probe to `Probes`.
  // (Paths not in clean form are only redirected.)
  auto mayBlock = [](const Request& r) { return r.Path.starts_with("/file/"); };
  core_ = std::make_shared<ServerCore>(Settings, std::move(handler), mayBlock, Logger, Listeners);

  stopWatch_ = ctx.Derive();
  // Started before Listen, so a cancel that arrives while Serve runs on this thread still shuts
  // the server down and ends Serve.
  watcher_ = std::thread([this, ctx] { shutdown(ctx); });

  Logger->Info(kTx, "starting HTTP Server: %v", addr);
  Error err = core_->Listen(Cfg->Hostname, Cfg->Port);
  if (!err) {
    // Atomic, because ListeningPortForTest reads it from other threads.
    port_ = core_->Port();
    core_->Serve();
    return;
  }
  // The core was closed before it could listen; the watcher has already shut it down.
  if (err.shared() == ServerCore::ErrServerClosed().shared()) return;

  // Nothing to shut down: release the watcher.
  stopWatch_.Cancel();
  const std::string text = strfmt::Format("Starting HTTP Server failed with error: %v", err);
  Logger->Error(kTx, "HTTPServerFailed", "%s", text);
  if (errorDal) {
    // SendError, not Post: the reply is waited for so it can be logged.
    auto [reply, sendErr] = errorDal->SendError(text, std::string(kTx));
    Logger->Info(kTx, "sent error to agentCore: %v, got response: %v", sendErr, reply);
  }
}

}  // namespace fenwary::server
