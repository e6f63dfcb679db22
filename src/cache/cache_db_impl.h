// The catalogue implementation behind CacheDb. GetCacheDb builds the
// process-wide one; NewCacheDb builds a separate one (tests, tools).
#pragma once

#include "common/logger/log.h"
#include "common/runtime/env.h"
#include "src/cache/cache_db.h"
#include "src/dal/gateway_db.h"
#include "src/model/config.h"

namespace fenwary::cache {

// `log` may be null (nothing is logged); `db` is the local database that
// ReadFromLocalDB and the write-back read and write; the write-back loop
// waits on `env`'s clock (null: the real one).
CacheDbPtr NewCacheDb(logger::LogPtr log, model::ConfigPtr cfg, dal::GatewayDbPtr db, env::EnvPtr env = nullptr);

}  // namespace fenwary::cache
