#include "common/logger/logger.h"
#include "src/cache/cachedb.h"

namespace fenwary::cache {

CacheDbPtr GetCacheDb() {
  static const CacheDbPtr db =
      NewCacheDb(logger::Get(), model::SafeConfig().Get(), dal::GetGatewayDb());
  return db;
}

}  // namespace fenwary::cache
