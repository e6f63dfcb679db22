/*
 * Returns one shared gateway database, made on first call from the global logger, store service
 * and configuration.
 */
#include "common/logger/logger.h"
#include "src/dal/gatewaydb.h"

namespace fenwary::dal {

GatewayDbPtr GetGatewayDb() {
  static const GatewayDbPtr db = NewGatewayDb(
      logger::Get(), sqlite::NewService(sqlite::Config{std::string(cSQLiteGatewayDbName)}),
      model::SafeConfig().Get());
  return db;
}

}  // namespace fenwary::dal
