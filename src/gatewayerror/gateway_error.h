// Error reports to the agent core: one request on a fresh connection to the
// plugin-to-agent socket, answered by one reply.
//
// SendError may run on many threads at once; each call has its own
// connection. It blocks its caller for the whole exchange: dialling is
// bounded by one minute, and so is the wait for the reply (`ReplyTimeout`;
// zero waits until the agent core answers or closes). Request handlers
// report through a `ReportQueue` (report_queue.h) instead, so that no reply
// to a client waits for the agent core.
#pragma once

#include <chrono>
#include <string>

#include "apimodel/agent/message.h"
#include "common/logger/log.h"
#include "common/protocol/protocol.h"
#include "common/runtime/error.h"
#include "src/model/config.h"

namespace fenwary::gatewayerror {

// The plug-in's own path, as the agent core knows it.
inline constexpr const char* kPluginPath = "../plugin/gateway/fenwary-gateway-plugin";
inline constexpr std::chrono::milliseconds kDialTimeout{60000};
inline constexpr std::chrono::milliseconds kReplyTimeout{60000};

class GatewayError {
 public:
  model::ConfigPtr Cfg;
  logger::LogPtr Logger;
  // Longest wait for the agent core's reply once the report is written;
  // giving up is logged at WARN and returned as "ErrorNoResponse".
  std::chrono::milliseconds ReplyTimeout = kReplyTimeout;

  // Reports `errorMsg` to the agent core and returns its reply; an error
  // when the report could not be made; both when the reply's body was cut.
  // A request target ("agentPath"."data") not in origin form fails before
  // anything is dialled or sent.
  Result<protocol::ResponsePtr> SendError(const std::string& errorMsg, const std::string& transactionID) const;
};

// A reporter holding the published configuration and the process logger.
GatewayError GetDal();

// The report's message record, stamped now.
err::Message NewFailureMessage(const std::string& errorMsg, const std::string& transactionID);

}  // namespace fenwary::gatewayerror
