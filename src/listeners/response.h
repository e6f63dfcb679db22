// The reply builder shared by the four agent commands.
#pragma once

#include <string>

#include "common/protocol/protocol.h"

namespace fenwary::listeners {

// A reply with `outBytes` as body, "Content-Type" text/json, the broker path
// and persist flag headers when not empty, "X-Request-Id" and TransactionID
// set to `transactionID` (also when empty), and `status`.
protocol::ResponsePtr CreateResponseBody(std::string outBytes, const std::string& brokerPath,
                                         const std::string& hdrPersistData, protocol::ResponseStatus status,
                                         const std::string& transactionID);

}  // namespace fenwary::listeners
