#include <array>
#include <functional>
#include <mutex>

#include "apimodel/gateway/records.h"
#include "src/server/http_server.h"

namespace fenwary::server {

namespace {

// Read-change-write of one client's row must not interleave with another
// for the same endpoint, or an addition is lost. Process-wide, because the
// servers of two configuration generations overlap during a reload.
std::mutex& EndpointLock(const std::string& endpointID) {
  static std::array<std::mutex, 64> stripes;
  return stripes[std::hash<std::string>{}(endpointID) % stripes.size()];
}

}  // namespace

Error HTTPServer::updateTotalBytesServedToClient(const std::string& endpointID,
                                                 int64_t fileSizeInBytes) {
  return updateClientStatistics(endpointID, fileSizeInBytes);
}

Error HTTPServer::updateClientsLastRequestedTime(const std::string& endpointID) {
  return updateClientStatistics(endpointID, 0);
}

Error HTTPServer::updateClientStatistics(const std::string& endpointID, int64_t addBytes) {
  if (!DBGatewayHandle) return Error::New("local database is not available");
  std::lock_guard<std::mutex> l(EndpointLock(endpointID));
  Result<gateway::ClientDetails> found = DBGatewayHandle->GetClientStatistics(endpointID);
  if (!found.ok() && !found.error().Contains("record not found")) return found.error();
  const Time now = Time::Now();

  if (found.ok()) {
    gateway::ClientDetails record = found.value();
    Result<gateway::ClientStatistics> stats = record.GetStatistics();
    if (!stats.ok()) return stats.error();
    gateway::ClientStatistics values = stats.value();
    values.TotalBytesServed += addBytes;
    values.LastRequestedTimeStampUTC = now;
    if (Error err = record.SetStatistics(values)) return err;
    return DBGatewayHandle->UpdateClientStatistics(record);
  }

  gateway::ClientDetails record;
  record.EndpointId = endpointID;
  if (Error err = record.SetStatistics(gateway::ClientStatistics{addBytes, now})) return err;
  return DBGatewayHandle->AddClientStatistics(record);
}

}  // namespace fenwary::server
