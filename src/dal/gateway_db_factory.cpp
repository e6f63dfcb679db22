/*
 * Returns one process-wide gateway database, built on the first call from the global logger, a
 * store service and the current configuration.
 */
#include "common/logger/logger.h"
#include "src/dal/gateway_db_impl.h"

namespace fenwary::dal {

GatewayDbPtr GetGatewayDb() {
  static const GatewayDbPtr db = NewGatewayDb(
      logger::Get(), sqlite::NewService(sqlite::Config{std::string(cSQLiteGatewayDbName)}),
      model::SafeConfig().Get());
  return db;
}

}  // namespace fenwary::dal
