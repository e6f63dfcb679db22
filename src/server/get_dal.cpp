/*
 * Builds package HTTP server objects: NewHTTPServer fills a fresh HTTPServer from the parts it is
 * given, and GetDal supplies the process-wide configuration, logger, local database, download
 * manager and cache catalogue. Error reports go through AgentErrorReporter, which sends at once
 * through GatewayError for SendError and hands Post calls to a ReportQueue whose callback calls
 * SendError again, so posted reports leave in order.
 */
#include "common/logger/logger.h"
#include "common/runtime/strfmt.h"
#include "common/runtime/timeutil.h"
#include "src/cache/cache_db.h"
#include "src/checksum/checksum.h"
#include "src/dal/gateway_db.h"
#include "src/downloadmanager/download_manager.h"
#include "src/gatewayerror/gateway_error.h"
#include "src/gatewayerror/report_queue.h"
#include "src/server/download_handler.h"
#include "src/server/http_server.h"

namespace fenwary::server {

namespace {

// Error reports over the agent channel (built from the configuration and
// logger current when the server object was built). Reports posted by
// request handlers go out from a queue of their own, in order.
class AgentErrorReporter : public ErrorReporter {
 public:
  // g_ is declared before queue_, so it is already built when queue_ reads g_.Logger here.
  explicit AgentErrorReporter(gatewayerror::GatewayError g)
      : g_(std::move(g)),
        queue_([this](const std::string& msg, const std::string& tx) { (void)SendError(msg, tx); }, g_.Logger) {}
  // The queue is stopped in the body, while g_ and the object are still whole, because its
  // callback calls SendError on this object.
  ~AgentErrorReporter() override { queue_.Stop(); }

  std::pair<std::string, Error> SendError(const std::string& errorMsg,
                                          const std::string& transactionID) override {
    Result<protocol::ResponsePtr> r = g_.SendError(errorMsg, transactionID);
    const protocol::ResponsePtr reply = r.has_value() ? r.value() : nullptr;
    return {strfmt::ToText(reply), r.error()};
  }
  void Post(const std::string& errorMsg, const std::string& transactionID) override {
    queue_.Post(errorMsg, transactionID);
  }

 private:
  const gatewayerror::GatewayError g_;
  gatewayerror::ReportQueue queue_;
};

}  // namespace

std::shared_ptr<HTTPServer> NewHTTPServer(model::ConfigPtr cfg, logger::LogPtr log, dal::GatewayDbPtr db,
                                          std::shared_ptr<downloadmanager::DownloadManagerDal> dm,
                                          std::shared_ptr<cache::CacheDb> catalogue, env::EnvPtr env) {
  auto s = std::make_shared<HTTPServer>();
  // A null configuration becomes a default one, so the dereference of s->Cfg on the next line and
  // every later read of Cfg is never made on null.
  s->Cfg = cfg ? std::move(cfg) : std::make_shared<model::Config>();
  s->Logger = std::move(log);
  // Uptime is set now, so health answers 200 even before StartHTTPServer, which sets it again.
  s->Uptime = Time::Now().UnixNano();
  s->ChecksumServiceImpl = checksumchoice::GetService(s->Cfg->DefaultChecksumAlgo);
  gatewayerror::GatewayError reporter;
  reporter.Cfg = s->Cfg;
  reporter.Logger = s->Logger;
  s->errorDal = std::make_shared<AgentErrorReporter>(std::move(reporter));
  s->DBGatewayHandle = std::move(db);
  s->DownloadManagerFactoryImpl = std::move(dm);
  s->Catalogue = std::move(catalogue);
  s->Env = std::move(env);
  // With the download handler set, StartHTTPServer routes "/download/".
  s->download = server::download;
  return s;
}

std::shared_ptr<HTTPServer> GetDal() {
  // No Env is passed, so "/file/" opens files on the real file system.
  return NewHTTPServer(model::SafeConfig().Get(), logger::Get(), dal::GetGatewayDb(),
                       downloadmanager::GetDownloadManagerDal(), cache::GetCacheDb());
}

}  // namespace fenwary::server
