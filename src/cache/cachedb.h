// The catalogue implementation behind CacheDb. GetCacheDb builds the
// process-wide one; NewCacheDb builds a separate one (tests, tools).
#pragma once

#include "common/logger/log.h"
#include "src/cache/cache_db.h"
#include "src/dal/gateway_db.h"
#include "src/model/config.h"

namespace fenwary::cache {

// `log` may be null (nothing is logged); `db` is the local database that
// ReadFromLocalDB and the write-back read and write.
CacheDbPtr NewCacheDb(logger::LogPtr log, model::ConfigPtr cfg, dal::GatewayDbPtr db);

}  // namespace fenwary::cache
