// The package HTTP server: the endpoints other agents call.
//
// `GetDal()` builds a server object from the configuration current at the
// call; `StartHTTPServer(ctx)` listens on "hostname:port" and serves until
// `ctx` is cancelled (or returns at once when it cannot listen). The server
// object only wires the parts together: the transport is `ServerCore`
// (server_core.h), the route table and middleware chain come from
// `BuildRoutes` (routes.h), the handlers of "/download/" and "/file/"
// (download_handler.h, file_handler.h) receive the services they use
// (`DownloadServices`, `FileServices`), and client statistics go through
// `ClientStats` (client_stats.h). Routes:
//   "/download/"  rate-limited, the download handler (`download`, when set)
//   "/file/"      the file handler (`handleFile`), not rate-limited
//   "/health"     rate-limited, `health`
//   "/"           rate-limited, `notImplemented`
// Every request passes `cros` and `logging` first.
//
// Plugging in the download handler: set the field `download` before
// `StartHTTPServer` (GetDal does so); while it is empty "/download/" is
// not routed and answers like any unknown path.
//
// Threads: connections are served by a few network threads, which also
// answer everything that needs no database or network wait ("/health",
// refusals, and "/download/" decisions, the redirect of a cached package
// included). "/file/" runs on a worker pool of its own (open, sniff, client
// statistics); the size probe of a new package runs on the probe executor
// (`Probes`) while its request waits without holding a thread, so neither
// can hold up the other. Handlers may run
// concurrently; the object is not changed after StartHTTPServer has set
// `Uptime`, so handlers read its fields without a lock. Destroying the
// object waits for the shutdown of a started server (bounded by the grace
// period) and joins its threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/checksum/checksum.h"
#include "common/logger/log.h"
#include "common/runtime/env.h"
#include "common/runtime/error.h"
#include "common/runtime/sync.h"
#include "src/dal/gateway_db.h"
#include "src/model/config.h"
#include "src/server/file_handler.h"
#include "src/server/http_message.h"
#include "src/server/probe_executor.h"
#include "src/server/routes.h"

namespace fenwary::downloadmanager {
class DownloadManagerDal;
}
namespace fenwary::cache {
class CacheDb;
}

namespace fenwary::server {

class ServerCore;
class ListenerHandoff;

// Sends error reports to the agent core.
class ErrorReporter {
 public:
  virtual ~ErrorReporter() = default;
  // Returns the agent core's reply in text form (as logged) and the
  // failure, if any.
  virtual std::pair<std::string, Error> SendError(const std::string& errorMsg,
                                                  const std::string& transactionID) = 0;
  // Reports without waiting for the outcome, which is dropped; reporters
  // that cannot queue send at once.
  virtual void Post(const std::string& errorMsg, const std::string& transactionID) {
    (void)SendError(errorMsg, transactionID);
  }
};

// Connection handling limits. The defaults are the production values;
// tests shorten them.
struct ServerSettings {
  int ioThreads = 2;
  // Handler threads are started as requests wait for one, up to this many.
  int maxWorkers = 64;
  // Whole request (headers and a drained body) must arrive within this.
  std::chrono::nanoseconds readTimeout = std::chrono::seconds(5);
  // A text reply must be written within this; a file body is cut when no
  // byte could be written for this long.
  std::chrono::nanoseconds writeTimeout = std::chrono::seconds(10);
  // Keep-alive connections wait this long for their next request.
  std::chrono::nanoseconds idleTimeout = std::chrono::seconds(15);
  // Requests in flight at shutdown may finish within this.
  std::chrono::nanoseconds shutdownGrace = std::chrono::seconds(60);
  // Client statistics counted in memory are written to the local database
  // at this interval while serving, and once more after the shutdown.
  std::chrono::nanoseconds clientStatsInterval = std::chrono::seconds(1);
  size_t maxHeaderBytes = 64 * 1024;
  // Request bodies up to this size are read and dropped to keep the
  // connection; larger ones close it after the reply.
  size_t maxDrainBytes = 64 * 1024;
};

// The JSON reply {"status","code","message"} (empty members left out) with
// status `httpStatus`.
void WriteStatusReply(ResponseWriter& w, std::string_view status, std::string_view message, int httpStatus);

// Refused download: ERROR log line, error report to the agent core (when
// `reporter` is set), 500 reply.
void RefuseDownload(const logger::LogPtr& log, ErrorReporter* reporter, const std::string& endpointID,
                    const std::string& url, const std::string& errorCode, const std::string& errorMsg,
                    ResponseWriter& w);

// What the "/download/" handler works with: shared with the server that
// hands it over, never the server itself. Not changed while serving; copies
// are cheap and may outlive the server object (they keep what they point
// to alive).
struct DownloadServices {
  model::ConfigPtr Cfg;
  logger::LogPtr Logger;
  std::shared_ptr<downloadmanager::DownloadManagerDal> DownloadManagerFactoryImpl;
  checksum::ServicePtr ChecksumServiceImpl;
  std::shared_ptr<ErrorReporter> errorDal;
  dal::GatewayDbPtr DBGatewayHandle;
  // Size probes of new packages; without one they run on the request's
  // own thread.
  std::shared_ptr<ProbeExecutor> Probes;

  void renderResponse(ResponseWriter& w, const Request&, std::string_view status, std::string_view message,
                      int httpStatus) const {
    WriteStatusReply(w, status, message, httpStatus);
  }
  void sendError(const std::string& endpointID, const std::string& url, const std::string& errorCode,
                 const std::string& errorMsg, ResponseWriter& w, const Request&) const {
    RefuseDownload(Logger, errorDal.get(), endpointID, url, errorCode, errorMsg, w);
  }
};

using DownloadHandler = std::function<void(const DownloadServices&, ResponseWriter&, const Request&)>;

class HTTPServer {
 public:
  model::ConfigPtr Cfg;
  logger::LogPtr Logger;
  // Start time in Unix nanoseconds; 0 means not started.
  int64_t Uptime = 0;
  std::shared_ptr<downloadmanager::DownloadManagerDal> DownloadManagerFactoryImpl;
  checksum::ServicePtr ChecksumServiceImpl;
  std::shared_ptr<ErrorReporter> errorDal;
  dal::GatewayDbPtr DBGatewayHandle;
  // Names the checksum of a served package for its entity tag; without it
  // tags come from size and modification time.
  std::shared_ptr<cache::CacheDb> Catalogue;
  // Opens the files "/file/" serves; null: the real file system.
  env::EnvPtr Env;

  // The "/download/" handler; empty leaves the route out. It is handed
  // downloadServices(), taken when serving starts.
  DownloadHandler download;
  ServerSettings Settings;
  // Size probes of new packages; StartHTTPServer makes one when unset.
  // Without one, probes run on the request's own thread.
  std::shared_ptr<ProbeExecutor> Probes;
  // Passes the listening socket to the next server of the process on the
  // same host and port; null: the socket is closed when serving ends.
  std::shared_ptr<ListenerHandoff> Listeners;

  HTTPServer() = default;
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;
  ~HTTPServer();

  // Serves until `ctx` is cancelled (returns once the listener is closed;
  // requests in flight finish in the background) or until listening fails
  // (logged and reported to the agent core). Call once per object.
  void StartHTTPServer(const CancelToken& ctx);

  // The parts of this object the download handler uses.
  DownloadServices downloadServices() const;
  // The parts of this object the file handler uses.
  FileServices fileServices() const;

  // Writes the JSON reply {"status","code","message"} (empty members left
  // out) with status `httpStatus`.
  void renderResponse(ResponseWriter& w, const Request& r, std::string_view status,
                      std::string_view message, int httpStatus) const;
  // Refused download: ERROR log line, error report to the agent core, 500.
  void sendError(const std::string& endpointID, const std::string& url,
                 const std::string& errorCode, const std::string& errorMsg, ResponseWriter& w,
                 const Request& r) const;

  void health(ResponseWriter& w, const Request& r) const;
  void notImplemented(ResponseWriter& w, const Request& r) const;
  void handleFile(ResponseWriter& w, const Request& r);

  // True when `path` lies in the download directory.
  bool isResourceAccessAllowed(std::string_view path) const;
  Error updateTotalBytesServedToClient(const std::string& endpointID, int64_t fileSizeInBytes);
  Error updateClientsLastRequestedTime(const std::string& endpointID);

  Handler logging(Handler next) const;
  Handler cros(Handler next) const;

  // The port the server listens on, 0 before listening (tests bind port 0).
  int ListeningPortForTest() const { return port_.load(); }

 private:
  Error updateClientStatistics(const std::string& endpointID, int64_t addBytes);
  // Writes the client statistics counted so far to the local database.
  void writeClientStatistics() const;
  // Shutdown watcher: waits for `ctx` (or the end of serving), then shuts
  // the server down.
  void shutdown(const CancelToken& ctx);

  std::shared_ptr<ServerCore> core_;
  CancelToken stopWatch_ = CancelToken::Root();  // derived from the serving ctx
  std::thread watcher_;
  std::atomic<int> port_{0};
};

// Builds a server object from the configuration current now, the process
// logger, the error reporter of the agent channel and the process-wide local
// database.
std::shared_ptr<HTTPServer> GetDal();

// A server object on the given parts (the lifecycle's composition root).
// Without a catalogue, entity tags of files come from size and time only.
std::shared_ptr<HTTPServer> NewHTTPServer(model::ConfigPtr cfg, logger::LogPtr log, dal::GatewayDbPtr db,
                                          std::shared_ptr<downloadmanager::DownloadManagerDal> dm,
                                          std::shared_ptr<cache::CacheDb> catalogue = nullptr,
                                          env::EnvPtr env = nullptr);

}  // namespace fenwary::server
