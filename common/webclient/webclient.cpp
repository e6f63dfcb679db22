/*
 * HTTP client services that build their transport client lazily and send requests through it.
 * serviceBase holds the ClientConfig and builds the client once through std::call_once, converting
 * the config with ToClientSettings. Each subclass picks the client kind in build, and the factory
 * picks the subclass by client type. Do looks up the request's host:port in the circuit-breaker
 * table for a failure test, sends once, and passes transport errors through CheckClientOffline.
 */
#include "common/webclient/webclient.h"

#include <mutex>
#include <unordered_map>

#include "common/runtime/strfmt.h"
#include "common/webclient/url.h"

namespace fenwary::webclient {
namespace {

// One host's breaker setting. When set on an enabled entry, validCBError replaces the default
// failure test.
struct cbEntry {
  bool enabled = false;
  std::function<bool(const Response&)> validCBError;
};

// Per-host circuit-breaker settings. This system registers no host, so the
// table stays empty and every request takes the direct path.
const std::unordered_map<std::string, cbEntry>& circuitBreaker() {
  static const std::unordered_map<std::string, cbEntry> table;
  return table;
}

class serviceBase : public HTTPClientService {
 public:
  explicit serviceBase(ClientConfig config) : config_(std::move(config)) {}

  void Create() override { (void)client(); }

  Result<ResponsePtr> Do(const Request& req) override {
    client::HTTPClientPtr c = client();
    std::string command;
    // An unparsable URL leaves the key empty, which finds no entry in the table.
    if (auto u = ParseURL(req.URL); u.ok()) command = u->HostPort();

    bool breaking = false;
    std::function<bool(const Response&)> failureTest = &DefaultFailureTest;
    if (auto it = circuitBreaker().find(command); it != circuitBreaker().end()) {
      breaking = it->second.enabled;
      if (it->second.enabled && it->second.validCBError) failureTest = it->second.validCBError;
    }

    ResponsePtr resp;
    bool serverFailed = false;
    // A transport failure yields an error and no response. A status the failure test rejects keeps
    // the response and yields the ErrServerStatus error.
    auto attempt = [&]() -> Error {
      auto sent = c->Do(req);
      if (!sent.ok()) return CheckClientOffline(sent.error());
      resp = std::move(sent.value());
      serverFailed = failureTest(*resp);
      if (serverFailed) return Error::New(std::string(ErrServerStatus));
      return {};
    };
    // No circuit breaker is registered: a breaking entry runs its attempt
    // directly as well.
    (void)breaking;
    Error err = attempt();
    // A failing status still comes back as a plain response.
    if (serverFailed) return resp;
    if (err) return err;
    return resp;
  }

  void SetCheckRedirect(RedirectPolicy policy) override { client()->SetCheckRedirect(std::move(policy)); }

 protected:
  virtual client::HTTPClientPtr build(const client::Config& settings) const = 0;

 private:
  // Concurrent first callers wait inside call_once, so build runs once and every caller gets the
  // same client.
  client::HTTPClientPtr client() {
    std::call_once(once_, [&] { client_ = build(ToClientSettings(config_)); });
    return client_;
  }

  const ClientConfig config_;
  std::once_flag once_;
  client::HTTPClientPtr client_;  // written once under once_
};

class httpClientServiceImpl final : public serviceBase {
 public:
  using serviceBase::serviceBase;

 protected:
  client::HTTPClientPtr build(const client::Config& settings) const override {
    return client::Basic(settings, false);
  }
};

class tlsClientService final : public serviceBase {
 public:
  using serviceBase::serviceBase;

 protected:
  client::HTTPClientPtr build(const client::Config& settings) const override {
    return client::TLS(settings, false);
  }
};

}  // namespace

HTTPClientServicePtr ClientFactoryImpl::GetClientServiceByType(ClientType clientType,
                                                                const ClientConfig& config) const {
  if (clientType == TLSClientType) return std::make_shared<tlsClientService>(config);
  return std::make_shared<httpClientServiceImpl>(config);
}

client::Config ToClientSettings(const ClientConfig& c) {
  client::Config s;
  s.TimeoutMinute = c.TimeoutMinute;
  s.TimeoutMillisecond = c.TimeoutMillisecond;
  s.MaxIdleConns = c.MaxIdleConns;
  s.MaxIdleConnsPerHost = c.MaxIdleConnsPerHost;
  // Set to 0 whatever the configuration says; ClientConfig carries no such field.
  s.MaxConnsPerHost = 0;
  s.IdleConnTimeoutMinute = c.IdleConnTimeoutMinute;
  s.DialTimeoutSecond = c.DialTimeoutSecond;
  s.DialKeepAliveSecond = c.DialKeepAliveSecond;
  s.TLSHandshakeTimeoutSecond = c.TLSHandshakeTimeoutSecond;
  s.ExpectContinueTimeoutSecond = c.ExpectContinueTimeoutSecond;
  s.Proxy.Address = c.ProxySetting.IP;
  s.Proxy.Port = c.ProxySetting.Port;
  s.Proxy.UserName = c.ProxySetting.UserName;
  s.Proxy.Password = c.ProxySetting.Password;
  s.Proxy.Protocol = c.ProxySetting.Protocol;
  s.UseIEProxy = c.UseIEProxy;
  s.ValidateSSLCertificate = c.ValidateSSLCertificate;
  s.TracingConfig = c.TracingConfig;
  s.NoProgressTimeoutSecond = c.NoProgressTimeoutSecond;
  return s;
}

Error CheckClientOffline(const Error& err) {
  if (!err) return err;
  static constexpr std::string_view kOffline =
      "timeout, connection refused, connection was aborted, no such host, connection was forcibly closed";
  const std::string text = err.Text();
  std::string_view rest = kOffline;
  while (true) {
    const size_t comma = rest.find(',');
    const std::string_view piece = rest.substr(0, comma);
    if (text.find(piece) != std::string::npos) {
      return Error::Coded(ErrorKind::kOffline, std::string(ErrClientOffline),
                          strfmt::Format("%s : %v", ErrClientOffline, err));
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return err;
}

// Status 499 passes; 500 and above count as failures.
bool DefaultFailureTest(const Response& r) { return r.StatusCode >= 500; }

}  // namespace fenwary::webclient
