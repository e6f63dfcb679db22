// The local database implementation behind GatewayDb. GetGatewayDb builds
// the process-wide one; NewGatewayDb builds a separate one on any store
// service (tests, tools).
#pragma once

#include "common/logger/log.h"
#include "common/sqlite/sqlite.h"
#include "src/dal/gateway_db.h"
#include "src/model/config.h"

namespace fenwary::dal {

// `log` may be null (nothing is logged). The configuration's download path
// fills in missing download paths during Init.
GatewayDbPtr NewGatewayDb(logger::LogPtr log, sqlite::ServicePtr store, model::ConfigPtr cfg);

}  // namespace fenwary::dal
