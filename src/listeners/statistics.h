// The statistics command: a snapshot of the download folder size, the
// hosted and blacklisted packages and the per-client statistics gathered
// since the last delivered report. Once the reply has gone out, the client
// rows it reported are cleared; what was counted after the read stays for
// the next report.
//
// One handler per request, on the agent request loop's thread.
#pragma once

#include <memory>
#include <vector>

#include "apimodel/gateway/records.h"
#include "common/logger/log.h"
#include "src/cache/cache_db.h"
#include "src/dal/gateway_db.h"
#include "src/model/config.h"
#include "src/model/handler.h"
#include "src/purging/purging_dal.h"

namespace fenwary::listeners {

class Statistics final : public model::Handler, public model::PostHandleHook {
 public:
  fenwary::logger::LogPtr logger;
  cache::CacheDbPtr GatewayDbFactoryImpl;  // the catalogue
  model::ConfigPtr Cfg;                    // the record in force when the handler was made
  purging::PurgingDalPtr PurgingFactoryImpl;
  dal::GatewayDbPtr DBHandle;  // the local database

  // The 200 reply with the statistics JSON ("{}" when there is nothing to
  // report), the broker statistics path (when set), persist flag "true" and
  // a new transaction identifier. When the data cannot be gathered: the
  // failure is logged and neither reply nor error is returned.
  Result<protocol::ResponsePtr> Handle(protocol::Request& request) override;
  // Clears the client rows the reply reported (see
  // GatewayDb::DeleteReportedClientStats); none found is no failure.
  Error PostRouteHook(const protocol::Request& request, const protocol::Response& reply) override;

 private:
  std::vector<gateway::ClientDetails> reported_;  // set by Handle
};

// A Statistics with the process logger, the catalogue, the published
// record, a new purging object and the process-wide local database.
std::shared_ptr<Statistics> NewStatistics();

}  // namespace fenwary::listeners
