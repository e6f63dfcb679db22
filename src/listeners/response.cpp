/*
 * Builds a command reply whose body is the given text, with a JSON content type and the status and
 * transaction ID copied in.
 */
#include "src/listeners/response.h"

namespace fenwary::listeners {

protocol::ResponsePtr CreateResponseBody(std::string outBytes, const std::string& brokerPath,
                                         const std::string& hdrPersistData, protocol::ResponseStatus status,
                                         const std::string& transactionID) {
  auto r = std::make_shared<protocol::Response>();
  r->Body = protocol::NewBytesReader(std::move(outBytes));
  r->Headers.SetKeyValue(protocol::kHeaderContentType, "text/json");
  // Broker path and persist-data headers appear only when non-empty, but the request-ID header
  // below is set even for an empty ID.
  if (!brokerPath.empty()) r->Headers.SetKeyValue(protocol::kHeaderBrokerPath, brokerPath);
  if (!hdrPersistData.empty()) r->Headers.SetKeyValue(protocol::kHeaderPersistData, hdrPersistData);
  r->Headers.SetKeyValue(protocol::kHeaderRequestID, transactionID);
  r->TransactionID = transactionID;
  r->Status = status;
  return r;
}

}  // namespace fenwary::listeners
