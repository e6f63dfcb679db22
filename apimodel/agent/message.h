// The failure message record sent to the agent core in error reports.
//
// JSON keys follow the field order; every key is left out when its value is
// empty, except the two time stamps, which are always written (RFC 3339,
// nanoseconds with trailing zeros dropped, "Z").
#pragma once

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/runtime/timeutil.h"

namespace fenwary::err {

struct Message {
  std::string EndpointID;
  std::string AgentID;
  std::string PartnerID;
  std::string SiteID;
  std::string ClientID;
  std::string LegacyRegID;
  Time TimestampUTC;
  Time DCTimestampUTC;
  std::string Source;
  std::string Type;
  std::string SubType;
  std::string ErrorCode;
  std::string ErrorTrace;
  std::map<std::string, std::vector<std::string>> Metadata;
  std::string TransactionID;

  nlohmann::ordered_json ToJSON() const;
  // "{a b ...}": the values in field order.
  std::string ToString() const;
};

}  // namespace fenwary::err
