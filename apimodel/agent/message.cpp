/*
 * Turns a failure message record into an ordered JSON object and into a one-line text form. Empty
 * texts and an empty metadata map leave their keys out, while both time stamps are always written.
 */
#include "apimodel/agent/message.h"

#include <nlohmann/json.hpp>

#include "common/runtime/strfmt.h"

namespace fenwary::err {

nlohmann::ordered_json Message::ToJSON() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // Keys appear in the order this function inserts them, because ordered_json keeps insertion
  // order rather than sorting.
  auto text = [&j](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  text("endpointID", EndpointID);
  text("agentID", AgentID);
  text("partnerID", PartnerID);
  text("siteID", SiteID);
  text("clientID", ClientID);
  text("legacyRegID", LegacyRegID);
  j["timestampUTC"] = TimestampUTC.RFC3339Nano();
  j["dcTimestampUTC"] = DCTimestampUTC.RFC3339Nano();
  text("source", Source);
  text("type", Type);
  text("subType", SubType);
  text("errorCode", ErrorCode);
  text("errorTrace", ErrorTrace);
  if (!Metadata.empty()) {
    nlohmann::ordered_json m = nlohmann::ordered_json::object();
    // std::map iteration gives the metadata keys in sorted order, and each value stays a JSON
    // array of texts.
    for (const auto& [k, v] : Metadata) m[k] = v;
    j["metadata"] = std::move(m);
  }
  text("transactionID", TransactionID);
  return j;
}

std::string Message::ToString() const {
  // Renders every field positionally. The time stamps and the metadata map use %v, so they keep
  // their own text forms.
  return strfmt::Format("{%s %s %s %s %s %s %v %v %s %s %s %s %s %v %s}", EndpointID, AgentID, PartnerID, SiteID,
                        ClientID, LegacyRegID, TimestampUTC, DCTimestampUTC, Source, Type, SubType, ErrorCode,
                        ErrorTrace, Metadata, TransactionID);
}

}  // namespace fenwary::err
