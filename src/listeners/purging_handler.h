// The purge command: runs the age-based purge to completion and answers
// "DONE", also when the purge failed (the failure is logged).
//
// One handler per request, on the agent request loop's thread; a long purge
// delays the agent core's other commands.
#pragma once

#include <memory>

#include "common/logger/log.h"
#include "src/dal/gateway_db.h"
#include "src/model/config.h"
#include "src/model/handler.h"
#include "src/purging/purging_dal.h"

namespace fenwary::listeners {

class Purging final : public model::Handler {
 public:
  fenwary::logger::LogPtr logger;
  dal::GatewayDbPtr GatewayDbFactoryImpl;  // the local database
  purging::PurgingDalPtr PurgingFactoryImpl;
  model::ConfigPtr Cfg;  // the record in force when the handler was made

  Result<protocol::ResponsePtr> Handle(protocol::Request& request) override;
};

// A Purging with the process logger, the local database, the published
// record and a new purging object.
std::shared_ptr<Purging> NewPurging();

}  // namespace fenwary::listeners
