/*
 * Builds the process-wide catalogue on the first call and returns that same instance afterwards.
 */
#include "common/logger/logger.h"
#include "src/cache/cache_db_impl.h"

namespace fenwary::cache {

CacheDbPtr GetCacheDb() {
  static const CacheDbPtr db =
      NewCacheDb(logger::Get(), model::SafeConfig().Get(), dal::GetGatewayDb());
  return db;
}

}  // namespace fenwary::cache
