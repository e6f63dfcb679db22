// The `client` module: builds configured HTTP clients on libcurl.
//
// An `HTTPClient` sends HTTP/1.1 requests, follows redirects itself (so a
// redirect policy sees every hop), keeps a pool of idle keep-alive
// connections shared by all its requests, and applies the time limits,
// proxy choice and TLS settings of its `Config`. One client may be used from
// any number of threads at once; `SetCheckRedirect` may race with `Do`
// safely (a request uses the policy current when it starts).
//
// Transport failures come back as errors whose text is
// `<Method> "<url>": <cause>`, e.g.
//   Get "http://127.0.0.1:1/x": dial tcp 127.0.0.1:1: connect: connection refused
// Causes keep the usual meaning words: "connection refused", "no such host",
// "timeout", "connection reset by peer"; a failure to reach or use a
// configured proxy starts with "proxyconnect".
#pragma once

#include <memory>
#include <string>

#include "common/runtime/error.h"
#include "common/runtime/timeutil.h"
#include "common/webclient/http.h"
#include "common/webclient/tracing.h"

namespace fenwary::webclient::client {

struct ProxyConfig {
  std::string Address;
  int Port = 0;
  std::string UserName;
  std::string Password;
  std::string Protocol;
};

struct Config {
  int TimeoutMinute = 0;
  int TimeoutMillisecond = 0;
  int MaxIdleConns = 0;         // 0: no limit
  int MaxIdleConnsPerHost = 0;  // 0: 2
  int MaxConnsPerHost = 0;      // not applied
  int IdleConnTimeoutMinute = 0;  // 0: idle connections are kept
  int DialTimeoutSecond = 0;      // 0: the transport's default
  int DialKeepAliveSecond = 0;    // 0: 15 seconds; negative: no keep-alive
  int TLSHandshakeTimeoutSecond = 0;
  int ExpectContinueTimeoutSecond = 0;
  ProxyConfig Proxy;
  bool UseIEProxy = false;
  bool ValidateSSLCertificate = false;  // TLS client only
  std::shared_ptr<const tracing::Config> TracingConfig;
  // The response ends with a time-out when no body byte arrives for this
  // many seconds, or when its head has not arrived this long after the
  // request started; 0: no such limit.
  int NoProgressTimeoutSecond = 0;
};

class HTTPClient {
 public:
  virtual ~HTTPClient() = default;
  // Sends `req`, following redirects; returns once the final response's
  // headers have arrived. A status of any value is a response, not an error.
  virtual Result<ResponsePtr> Do(const Request& req) = 0;
  // The policy for requests that carry none; null restores the default
  // (stop after 10 requests with "stopped after 10 redirects").
  virtual void SetCheckRedirect(RedirectPolicy policy) = 0;
  // Overall time limit of one request, redirects and body included; zero
  // means none.
  virtual Duration Timeout() const = 0;
};

using HTTPClientPtr = std::shared_ptr<HTTPClient>;

// A client that verifies TLS certificates with the platform's defaults.
HTTPClientPtr Basic(const Config& config, bool ignoreProxy);
// As Basic; TLS certificate and host-name verification follow
// `ValidateSSLCertificate`.
HTTPClientPtr TLS(const Config& config, bool ignoreProxy);

// The default redirect policy.
Error DefaultCheckRedirect(Request& next, const std::vector<Request>& via);

// The proxy URL the process environment names for `url` ("" for a direct
// connection): HTTP_PROXY/http_proxy for http, HTTPS_PROXY/https_proxy for
// https, NO_PROXY/no_proxy as the exclusion list; loopback hosts and
// "localhost" never use a proxy.
Result<std::string> ProxyFromEnvironment(const std::string& url);

}  // namespace fenwary::webclient::client
