#include "src/server/client_stats.h"

#include "src/server/http_server.h"

namespace fenwary::server {

Error ClientStats::AddServed(const std::string& endpointID, int64_t bytes) const {
  if (!db_) return Error::New("local database is not available");
  return db_->CountClientRequest(endpointID, bytes, Time::Now());
}

void ClientStats::Flush() const {
  if (db_) (void)db_->FlushClientStatistics();
}

// The server's statistics operations go to the same counts: a reply never
// waits for a database write, and every reader of client rows still sees the
// count at once.
Error HTTPServer::updateTotalBytesServedToClient(const std::string& endpointID, int64_t fileSizeInBytes) {
  return updateClientStatistics(endpointID, fileSizeInBytes);
}

Error HTTPServer::updateClientsLastRequestedTime(const std::string& endpointID) {
  return updateClientStatistics(endpointID, 0);
}

Error HTTPServer::updateClientStatistics(const std::string& endpointID, int64_t addBytes) {
  return ClientStats(DBGatewayHandle).AddServed(endpointID, addBytes);
}

void HTTPServer::writeClientStatistics() const { ClientStats(DBGatewayHandle).Flush(); }

}  // namespace fenwary::server
