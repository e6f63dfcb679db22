/*
 * Builds one error report, sends it to the agent core over a freshly dialled pipe connection, and
 * returns the agent core's reply. GetDal gives a reporter that holds the configuration record and
 * logger current at that call. SendError checks the request target, dials, and fills the request
 * headers with routing data and a compact JSON copy of the failure message, which also forms the
 * body. It then writes the request and reads one reply, bounding the read with a socket receive
 * time-out. NewFailureMessage fills the type, subtype and code fields that every report shares.
 */
#include "src/gatewayerror/gateway_error.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <nlohmann/json.hpp>

#include "common/logger/logger.h"
#include "common/namedpipes/namedpipes.h"
#include "common/protocol/http.h"
#include "common/protocol/json.h"
#include "common/runtime/strfmt.h"
#include "src/app/app.h"

namespace fenwary::gatewayerror {

GatewayError GetDal() {
  GatewayError g;
  g.Cfg = model::SafeConfig().Get();
  g.Logger = logger::Get();
  return g;
}

err::Message NewFailureMessage(const std::string& errorMsg, const std::string& transactionID) {
  err::Message m;
  m.TimestampUTC = Time::Now();
  m.Source = kPluginPath;
  m.Type = "Gateway-Plugin-Failure";
  m.SubType = "Plugin-Failed";
  m.ErrorCode = "Plugin-Failed";
  m.ErrorTrace = errorMsg;
  m.TransactionID = transactionID;
  return m;
}

Result<protocol::ResponsePtr> GatewayError::SendError(const std::string& errorMsg,
                                                      const std::string& transactionID) const {
  // A reporter without configuration sends empty paths, so the origin-form check below decides
  // whether such a report is refused.
  const std::string agentPath = Cfg ? Cfg->AgentPath.Data : std::string();
  const std::string brokerPath = Cfg ? Cfg->BrokerPath.BrokerErrorsPath : std::string();
  // A request that cannot be written is refused before the agent core sees a
  // connection.
  if (!protocol::http::IsOriginForm(agentPath)) {
    return CodedText("ErrorNoResponse",
                     strfmt::Format("failed to receive any response from agent-core with error: %s",
                                    Errorf("invalid request target %q: not in origin form", agentPath)));
  }

  const std::string pipe = app::PluginToAgentPipe;
  auto conn = namedpipes::Dial(pipe, kDialTimeout);
  if (!conn.ok()) {
    return CodedText("NamedPipCreationFailed",
                     strfmt::Format("failed to create pipe %v for transactionID: %s with error: %s:", pipe,
                                    transactionID, conn.error()));
  }
  // Closes the connection on every return from here on, including the serialisation failures and
  // the time-out.
  struct Closer {
    namedpipes::ConnPtr c;
    ~Closer() { c->Close(); }
  } closer{conn.value()};

  protocol::Request req;
  req.Path = agentPath;
  req.Headers.SetKeyValue(protocol::kHeaderUserAgent, "longRunningPlugin");
  req.Headers.SetKeyValue(protocol::kHeaderContentType, "text/json");
  req.Headers.SetKeyValue(protocol::kHeaderPluginPath, kPluginPath);
  req.Headers.SetKeyValue(protocol::kHeaderRequestID, transactionID);
  req.Headers.SetKeyValue(protocol::kHeaderPlatformMessage, "true");
  req.Headers.SetKeyValue(protocol::kHeaderBrokerPath, brokerPath);

  err::Message msg = NewFailureMessage(errorMsg, transactionID);
  // Both serialisation failures below share this "UnmarshalFailed" code and embed the message and
  // transaction ID.
  auto fail = [&](const Error& cause) {
    return CodedText("UnmarshalFailed", strfmt::Format("failed to unmarshal message: %s for transactionID: %s with error: %s:",
                                                       msg, transactionID, cause));
  };
  // The message is serialised twice, into the task-body header and into the body stream; if either
  // fails, nothing has been written to the pipe yet.
  const auto doc = msg.ToJSON();
  auto compact = json::Marshal(doc);
  if (!compact.ok()) return fail(compact.error());
  req.Headers.SetKeyValue(protocol::kHeaderTaskBody, compact.value());
  auto body = json::WriteByteStream(doc);
  if (!body.ok()) return fail(body.error());
  req.Body = protocol::NewBytesReader(std::move(body.value()));

  protocol::http::clientHTTP client(protocol::ConnWriter(conn.value()), protocol::ConnReader(conn.value()));
  if (auto err = client.SendRequest(req)) {
    return CodedText("ErrorNoResponse",
                     strfmt::Format("failed to receive any response from agent-core with error: %s", err));
  }
  // A zero or negative ReplyTimeout sets no receive time-out, so the read lasts until the agent
  // core answers or closes.
  if (ReplyTimeout.count() <= 0) return client.ReceiveResponse();
  // A silent agent core must not hold the reporter: reads end at the limit.
  timeval tv{};
  // Splits milliseconds into seconds and microseconds: 60000 ms gives 60 s and 0 µs, and 1500 ms
  // gives 1 s and 500000 µs.
  tv.tv_sec = static_cast<time_t>(ReplyTimeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ReplyTimeout.count() % 1000) * 1000);
  ::setsockopt(conn.value()->fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Timing the read separates a time-out from other read failures.
  const auto start = std::chrono::steady_clock::now();
  Result<protocol::ResponsePtr> reply = client.ReceiveResponse();
  // A failed read counts as a time-out only when at least ReplyTimeout has passed. A quicker
  // failure, such as the peer closing, is returned unchanged.
  if (!reply.ok() && std::chrono::steady_clock::now() - start >= ReplyTimeout) {
    const Duration waited = std::chrono::duration_cast<Duration>(ReplyTimeout);
    if (Logger) {
      Logger->Warn(transactionID, "no reply from agent-core within %v to the error report, giving up: %s", waited,
                   errorMsg);
    }
    return CodedText("ErrorNoResponse", strfmt::Format("failed to receive any response from agent-core with error: "
                                                       "no reply within %v",
                                                       waited));
  }
  return reply;
}

}  // namespace fenwary::gatewayerror
