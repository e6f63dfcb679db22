/*
 * Runs the purge synchronously in the request handler and always answers "DONE" with status 200.
 */
#include "src/listeners/purging_handler.h"

#include "common/logger/logger.h"
#include "src/app/app.h"
#include "src/listeners/response.h"

namespace fenwary::listeners {

std::shared_ptr<Purging> NewPurging() {
  auto p = std::make_shared<Purging>();
  p->logger = fenwary::logger::Get();
  p->GatewayDbFactoryImpl = dal::GetGatewayDb();
  p->Cfg = model::SafeConfig().Get();
  p->PurgingFactoryImpl = purging::GetPurgingDal();
  return p;
}

Result<protocol::ResponsePtr> Purging::Handle(protocol::Request&) {
  const std::string& tx = app::ServiceName;
  logger->Info(tx, "Received purging call, waiting for purging");
  // A purge error is only logged; the reply below is the same as for a successful purge.
  if (auto err = PurgingFactoryImpl->CleanUp()) {
    logger->Error(tx, "CleanupFailed", "purging failed with error %s ", err);
  }
  logger->Info(tx, "purging finised successfully!!");
  return CreateResponseBody("DONE", "", "", 200, "");
}

}  // namespace fenwary::listeners
