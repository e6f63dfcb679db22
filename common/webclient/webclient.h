// The `webClient` module: HTTP client services built from a `ClientConfig`.
//
// A service builds its client (see client.h) on first use and keeps it; it
// sends every request through the per-host circuit-breaker table and marks
// transport failures that look like a missing network with
// "ErrClientOffline". A service may be shared by any number of threads:
// concurrent first calls build exactly one client.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/runtime/error.h"
#include "common/webclient/client.h"
#include "common/webclient/http.h"
#include "common/webclient/tracing.h"

namespace fenwary::webclient {

struct ProxySetting {
  std::string IP;
  int Port = 0;
  std::string UserName;
  std::string Password;
  std::string Protocol;
};

struct ClientConfig {
  int MaxIdleConns = 0;
  int MaxIdleConnsPerHost = 0;
  int IdleConnTimeoutMinute = 0;
  int TimeoutMinute = 0;
  int TimeoutMillisecond = 0;
  int DialTimeoutSecond = 0;
  int DialKeepAliveSecond = 0;
  int TLSHandshakeTimeoutSecond = 0;
  int ExpectContinueTimeoutSecond = 0;
  bool UseIEProxy = false;
  webclient::ProxySetting ProxySetting;
  bool ValidateSSLCertificate = false;
  std::shared_ptr<const tracing::Config> TracingConfig;
  // A response body that delivers nothing for this many seconds ends with a
  // time-out, and so does a request whose response head (connection
  // included) takes longer than that; 0: no such limit.
  int NoProgressTimeoutSecond = 0;
};

using ClientType = int;
inline constexpr ClientType TLSClientType = 20;

// Text of the offline marker.
inline constexpr std::string_view ErrClientOffline = "ErrClientOffline";

class HTTPClientService {
 public:
  virtual ~HTTPClientService() = default;
  // Builds the client unless it exists.
  virtual void Create() = 0;
  // Sends `req` (creating the client first). A transport failure is an error
  // (possibly marked offline) and no response; any status is a response.
  virtual Result<ResponsePtr> Do(const Request& req) = 0;
  // Replaces the client's redirect policy for later requests; call after
  // Create(). A policy carried by a request wins over it.
  virtual void SetCheckRedirect(RedirectPolicy policy) = 0;
};

using HTTPClientServicePtr = std::shared_ptr<HTTPClientService>;

class ClientFactoryImpl {
 public:
  // 20: the TLS client service; any other value: the basic one. Builds no
  // client yet.
  HTTPClientServicePtr GetClientServiceByType(ClientType clientType, const ClientConfig& config) const;
};

inline HTTPClientServicePtr GetClientServiceByType(ClientType clientType, const ClientConfig& config) {
  return ClientFactoryImpl{}.GetClientServiceByType(clientType, config);
}

// The `client` module's settings for `config`.
client::Config ToClientSettings(const ClientConfig& config);

// "ErrClientOffline : <err>" when the error text contains "timeout",
// " connection refused", " connection was aborted", " no such host" or
// " connection was forcibly closed"; otherwise `err` unchanged.
Error CheckClientOffline(const Error& err);

// Marker of a response that the circuit breaker counts as a failure.
inline constexpr std::string_view ErrServerStatus = "Server returned error status code";
// The default failure test: status 500 or higher.
bool DefaultFailureTest(const Response& r);

}  // namespace fenwary::webclient
