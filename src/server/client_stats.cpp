#include "apimodel/gateway/records.h"
#include "src/server/http_server.h"

namespace fenwary::server {

// Counted in memory by the local database and written in batches: a reply
// never waits for a database write, and every reader of client rows still
// sees the count at once.
Error HTTPServer::updateTotalBytesServedToClient(const std::string& endpointID,
                                                 int64_t fileSizeInBytes) {
  return updateClientStatistics(endpointID, fileSizeInBytes);
}

Error HTTPServer::updateClientsLastRequestedTime(const std::string& endpointID) {
  return updateClientStatistics(endpointID, 0);
}

Error HTTPServer::updateClientStatistics(const std::string& endpointID, int64_t addBytes) {
  if (!DBGatewayHandle) return Error::New("local database is not available");
  return DBGatewayHandle->CountClientRequest(endpointID, addBytes, Time::Now());
}

void HTTPServer::writeClientStatistics() const {
  if (DBGatewayHandle) (void)DBGatewayHandle->FlushClientStatistics();  // failures are logged and kept
}

}  // namespace fenwary::server
