// Request context: carries request identifiers for structured log entries.
// No part of the gateway stores identifiers in one; loggers then see empty
// identifiers.
#pragma once

#include <memory>
#include <string>

namespace fenwary::contextutil {

struct contextData {
  std::string PartnerID, UserID, CompanyID, SiteID, EndpointID, AgentID, ClientID, TransactionID,
      RequestID;
};

class Context {
 public:
  Context() = default;
  // A context holding `data` under the module's private key.
  static Context WithData(contextData data) {
    Context c;
    c.data_ = std::make_shared<const contextData>(std::move(data));
    return c;
  }
  const contextData* data() const { return data_.get(); }

 private:
  std::shared_ptr<const contextData> data_;
};

// The record held by the context, or an empty record.
inline contextData GetData(const Context& ctx) {
  return ctx.data() ? *ctx.data() : contextData{};
}

}  // namespace fenwary::contextutil
