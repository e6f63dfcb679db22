// Per-client statistics of the package server: bytes served and the time of
// the last request, counted in memory by the local database and written in
// batches. Cheap to make; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "common/runtime/error.h"
#include "src/dal/gateway_db.h"

namespace fenwary::server {

class ClientStats {
 public:
  explicit ClientStats(dal::GatewayDbPtr db) : db_(std::move(db)) {}

  // Adds `bytes` to the client's total and stamps its last request now.
  Error AddServed(const std::string& endpointID, int64_t bytes) const;
  // Stamps the client's last request now.
  Error Touch(const std::string& endpointID) const { return AddServed(endpointID, 0); }
  // Writes what is counted so far; failures are logged and the counts kept.
  void Flush() const;

 private:
  dal::GatewayDbPtr db_;
};

}  // namespace fenwary::server
