#include "src/listeners/reload.h"

#include "common/logger/logger.h"
#include "common/namedpipes/namedpipes.h"
#include "common/runtime/strfmt.h"
#include "src/app/app.h"
#include "src/config/config_loader.h"
#include "src/listeners/logger_socket.h"
#include "src/listeners/response.h"

namespace fenwary::listeners {

std::shared_ptr<Reload> NewReload(model::ReloadQueuePtr reloadCh) {
  auto r = std::make_shared<Reload>();
  r->reloadCh = std::move(reloadCh);
  r->logger = fenwary::logger::Get();
  r->Cfg = model::SafeConfig().Get();
  return r;
}

Result<protocol::ResponsePtr> Reload::Handle(protocol::Request&) {
  logger->Info(app::ServiceName, "received newConfig reload call");

  // Nothing is published until every step has succeeded: a reload takes
  // effect wholly or not at all.
  auto cfg = config::ReadConfig();
  if (!cfg.ok()) {
    const std::string broker = Cfg ? Cfg->BrokerPath.BrokerErrorsPath : std::string();
    return Result<protocol::ResponsePtr>(CreateResponseBody(cfg.error().Text(), broker, "false", 500, ""),
                                         cfg.error());
  }

  // Dialled before the logger changes, so a failure leaves it as it was.
  const std::string pipe = app::LoggerPipe;
  auto conn = namedpipes::Dial(pipe, app::oneMin);
  if (!conn.ok()) {
    return CodedText("FailedCreatePipes",
                     strfmt::Format("failed to create named pipe: %s with error: %s", pipe, conn.error()));
  }

  const model::Config& next = *cfg.value();
  fenwary::logger::Config lc;
  lc.MaxSize = next.MaxLogFileSizeInMB;
  lc.MaxAge = next.OldLogFileToKeep;
  lc.LogLevel = next.LogLevel;
  lc.ServiceName = app::ServiceName;
  auto updated = fenwary::logger::Update(lc);
  if (!updated.ok()) {
    (void)conn.value()->Close();
    return CodedText("FailedToUpdateLoggerCfg",
                     strfmt::Format("logger newConfig update failed with error: %v", updated.error()));
  }
  AttachLoggerSocket(updated.value(), conn.value());
  model::SafeConfig().ReplaceConfig(cfg.value());

  // Blocks while an earlier signal waits; false only once the lifecycle has
  // stopped listening (the process is ending).
  reloadCh->Send(model::ReloadSignal{});
  logger->Info(app::ServiceName, "send response after reload");
  return CreateResponseBody("RELOADED", "", "", 200, "");
}

}  // namespace fenwary::listeners
