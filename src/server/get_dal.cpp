#include <thread>

#include "common/logger/logger.h"
#include "common/runtime/crash.h"
#include "common/runtime/strfmt.h"
#include "common/runtime/timeutil.h"
#include "src/checksum/checksum.h"
#include "src/dal/gateway_db.h"
#include "src/downloadmanager/download_manager.h"
#include "src/gatewayerror/gateway_error.h"
#include "src/server/download_handler.h"
#include "src/server/http_server.h"

namespace fenwary::server {

namespace {

// Error reports over the agent channel (built from the configuration and
// logger current when the server object was built).
class AgentErrorReporter : public ErrorReporter {
 public:
  explicit AgentErrorReporter(gatewayerror::GatewayError g) : g_(std::move(g)) {}
  std::pair<std::string, Error> SendError(const std::string& errorMsg,
                                          const std::string& transactionID) override {
    Result<protocol::ResponsePtr> r = g_.SendError(errorMsg, transactionID);
    const protocol::ResponsePtr reply = r.has_value() ? r.value() : nullptr;
    return {strfmt::ToText(reply), r.error()};
  }

 private:
  gatewayerror::GatewayError g_;
};

}  // namespace

std::shared_ptr<HTTPServer> GetDal() {
  auto s = std::make_shared<HTTPServer>();
  s->Cfg = model::SafeConfig().Get();
  if (!s->Cfg) s->Cfg = std::make_shared<model::Config>();
  s->Logger = logger::Get();
  s->Uptime = Time::Now().UnixNano();
  s->ChecksumServiceImpl = checksum::GetService(s->Cfg->DefaultChecksumAlgo);
  gatewayerror::GatewayError reporter;
  reporter.Cfg = s->Cfg;
  reporter.Logger = s->Logger;
  s->errorDal = std::make_shared<AgentErrorReporter>(std::move(reporter));
  s->DBGatewayHandle = dal::GetGatewayDb();
  s->DownloadManagerFactoryImpl = downloadmanager::GetDownloadManagerDal();
  s->download = server::download;
  return s;
}

void RunHTTPServer(const CancelToken& ctx) {
  std::shared_ptr<HTTPServer> s = GetDal();
  s->StartHTTPServer(ctx);
  // The listener is closed, so the next generation may start now; the old
  // server finishes its requests in flight (bounded by the grace period)
  // on a thread that owns it.
  std::thread([s = std::move(s)]() mutable {
    logger::LogPtr log = s->Logger;
    Guard([&] { s.reset(); },
          [&](const std::string& what, const std::string& stack) {
            log->Error("GATEWAY-PLUGIN", "StartServerFailed",
                       "panic in startServer, Error: %v, stack trace is %s", what, stack);
          });
  }).detach();
}

}  // namespace fenwary::server
