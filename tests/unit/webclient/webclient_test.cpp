/*
 * Drives the web client against local test servers and checks canonical header names, URL scheme
 * checks, offline classification of transport errors, and the mapping of curl failure codes and
 * transfer phases to text. It also covers timeout selection, streaming and connection reuse,
 * redirects, gzip, certificate checks, fixed and environment proxies, tracing fallback and
 * concurrent use. EnvGuard records each variable it touches and restores them newest-first on
 * destruction, so tests that call ClearProxyEnv start with no proxy settings and leave the
 * environment as they found it. Services come from GetClientServiceByType with QuickConfig's short
 * limits, and many error texts are compared in full.
 */
#include "common/webclient/webclient.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "common/webclient/transport_error.h"
#include "tests/support/http_server.h"

namespace fenwary::webclient {
namespace {

using testsupport::HttpReply;
using testsupport::HttpRequest;
using testsupport::HttpServer;

// Sets environment variables for one test and restores them afterwards.
class EnvGuard {
 public:
  // Records the value from before this call even if the same name is set twice. Restoring
  // newest-first then puts the value from before the test back last.
  void Set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  // Walks the saved list backwards so that, for a name set more than once, its earliest saved
  // value is applied last and wins.
  ~EnvGuard() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Clears every proxy variable so the host's settings never leak in.
void ClearProxyEnv(EnvGuard& env) {
  // Both the upper- and lower-case spellings are cleared.
  for (const char* v : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
    env.Set(v, nullptr);
  }
}

// A loopback port with nothing listening.
int ClosedPort() {
  // Binds port 0 to get a free port from the kernel, then closes without listening, so connections
  // to that port are refused.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A parse failure is recorded as a non-fatal test failure, so the test keeps running.
Request Get(const std::string& url) {
  auto r = NewRequest("GET", url);
  EXPECT_TRUE(r.ok()) << r.error().Text();
  return r.value();
}

// Short dial and handshake limits keep the failure tests fast. TimeoutMinute of 1 bounds each
// request unless a test also sets TimeoutMillisecond.
ClientConfig QuickConfig() {
  ClientConfig c;
  c.TimeoutMinute = 1;
  c.DialTimeoutSecond = 5;
  c.TLSHandshakeTimeoutSecond = 5;
  return c;
}

// The canonical form capitalises the first letter and each letter after a hyphen and lowercases
// the rest. A key containing a space, or an empty key, comes back unchanged. Headers look up by
// canonical name, so Add under two spellings appends to one entry and Set replaces all of its
// values.
TEST(WebClientHeadersTest, CanonicalNames) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {{"content-type", "Content-Type"}, {"CHECKSUMVALUE", "Checksumvalue"}, {"x-a-b", "X-A-B"},
               {"url", "Url"}, {"bad header", "bad header"}, {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(CanonicalHeaderKey(c.in), c.want) << c.in;
  Headers h;
  h.Add("x-one", "1");
  h.Add("X-ONE", "2");
  h.Set("accept", "a");
  EXPECT_EQ(h.Values("X-One"), (std::vector<std::string>{"1", "2"}));
  h.Set("x-one", "3");
  EXPECT_EQ(h.Values("x-one"), (std::vector<std::string>{"3"}));
  EXPECT_EQ(h.Get("ACCEPT"), "a");
}

// Only http and https are accepted. Other schemes fail with the scheme quoted, and text with no
// scheme fails as well.
TEST(WebClientRequestTest, OnlyHttpAndHttpsURLs) {
  EXPECT_TRUE(NewRequest("GET", "https://example.com/a").ok());
  struct {
    const char* url;
    const char* err;
  } cases[] = {{"file:///etc/passwd", "unsupported protocol scheme \"file\""},
               {"ftp://example.com/x", "unsupported protocol scheme \"ftp\""}};
  for (const auto& c : cases) {
    auto r = NewRequest("GET", c.url);
    ASSERT_FALSE(r.ok()) << c.url;
    EXPECT_EQ(r.error().Text(), c.err);
  }
  EXPECT_FALSE(NewRequest("GET", "not a url").ok());
}

// Only texts containing one of the recognised network-failure phrases get the "ErrClientOffline :
// " prefix and code. A header deadline or a redirect limit passes through unchanged.
TEST(OfflineCheckTest, MarksNetworkFailures) {
  struct {
    const char* text;
    bool offline;
  } cases[] = {
      {"Get \"http://h/x\": dial tcp 10.0.0.1:80: i/o timeout", true},
      {"Get \"http://h/x\": dial tcp 127.0.0.1:1: connect: connection refused", true},
      {"Get \"http://h/x\": dial tcp: lookup h: no such host", true},
      {"wsarecv: An established connection was aborted by the software", true},
      {"An existing connection was forcibly closed by the remote host", true},
      {"deadline exceeded (Timeout exceeded while awaiting headers)", false},
      {"connection refused", false},  // the piece carries its leading blank
      {"stopped after 10 redirects", false},
  };
  for (const auto& c : cases) {
    // Wrapping prepends the prefix to the original text, so the offline form of "x" is
    // "ErrClientOffline : x".
    Error got = CheckClientOffline(Error::New(c.text));
    EXPECT_EQ(got.Text(), c.offline ? std::string("ErrClientOffline : ") + c.text : std::string(c.text)) << c.text;
    EXPECT_EQ(got.IsOffline(), c.offline) << c.text;
    EXPECT_EQ(got.Code(), c.offline ? "ErrClientOffline" : "") << c.text;
  }
  // A null error stays null.
  EXPECT_TRUE(CheckClientOffline(Error()).ok());
  // The wrapped text is kept verbatim, percent signs included.
  EXPECT_EQ(CheckClientOffline(Error::New("Get \"http://h/%41%zz\": i/o timeout")).Text(),
            "ErrClientOffline : Get \"http://h/%41%zz\": i/o timeout");
}

// A timeout's text depends on its phase: connect and body-read timeouts name the target address,
// while handshake and header waits have fixed texts.
TEST(TransportCauseTest, TimeoutsByPhaseAndProxyLegs) {
  using client::TransferPhase;
  client::TransportFailure f;
  f.code = CURLE_OPERATION_TIMEDOUT;
  f.target = "10.1.2.3:443";
  f.host = "10.1.2.3";
  struct {
    TransferPhase phase;
    const char* want;
  } cases[] = {{TransferPhase::kConnecting, "dial tcp 10.1.2.3:443: i/o timeout"},
               {TransferPhase::kHandshake, "TLS handshake timeout"},
               {TransferPhase::kAwaitingHeaders, "timeout awaiting response headers"},
               {TransferPhase::kReadingBody, "read tcp 10.1.2.3:443: i/o timeout"}};
  for (const auto& c : cases) {
    f.phase = c.phase;
    EXPECT_EQ(client::TransportCause(f), c.want);
  }
  client::TransportFailure p;
  p.code = CURLE_COULDNT_CONNECT;
  p.osErrno = ECONNREFUSED;
  p.viaProxy = true;
  p.proxy = "127.0.0.1:9";
  // Failures on the proxy leg get a "proxyconnect tcp: " prefix around the usual dial text.
  EXPECT_EQ(client::TransportCause(p), "proxyconnect tcp: dial tcp 127.0.0.1:9: connect: connection refused");
  p.code = CURLE_RECV_ERROR;
  p.osErrno = 0;
  p.phase = TransferPhase::kHandshake;
  p.connectCode = 407;
  // A 407 in the proxy's CONNECT answer yields its reason phrase in place of an OS error.
  EXPECT_EQ(client::TransportCause(p), "proxyconnect tcp: Proxy Authentication Required");
}

// A positive TimeoutMillisecond wins. Otherwise TimeoutMinute applies, so 1 minute with -5 ms
// gives 1 minute, and zero for both gives a zero duration. Both client kinds follow the same rule.
TEST(WebClientTest, TimeLimitChoice) {
  struct {
    int minutes, millis;
    Duration want;
  } cases[] = {{1, 1500, std::chrono::milliseconds(1500)},
               {0, 0, Duration(0)},
               {2, 0, std::chrono::minutes(2)},
               {1, -5, std::chrono::minutes(1)}};
  for (const auto& c : cases) {
    client::Config cfg;
    cfg.TimeoutMinute = c.minutes;
    cfg.TimeoutMillisecond = c.millis;
    EXPECT_EQ(client::Basic(cfg, false)->Timeout(), c.want) << c.minutes << " " << c.millis;
    EXPECT_EQ(client::TLS(cfg, false)->Timeout(), c.want);
  }
}

TEST(WebClientTest, StreamsBodiesAndReusesConnections) {
  // 8 MiB is streamed in 64 KiB blocks, and each byte is its offset mod 251. Because 251 does not
  // divide the block size, a dropped or repeated block shifts the pattern and is caught.
  const size_t big = 8 << 20;  // several times the client's read-ahead
  HttpServer srv([&](const HttpRequest& r) {
    if (r.Path() == "/big") {
      HttpReply reply;
      reply.contentLength = static_cast<int64_t>(big);
      reply.stream = [&](testsupport::BodyWriter& w) {
        std::string block(65536, '\0');
        for (size_t i = 0; i < big; i += block.size()) {
          for (size_t j = 0; j < block.size(); ++j) block[j] = static_cast<char>((i + j) % 251);
          // Write returns false once the client has gone, so the generator stops instead of
          // writing into a closed connection.
          if (!w.Write(block)) return;
        }
      };
      return reply;
    }
    return HttpReply::Text(200, "hello").Header("x-custom-thing", "v");
  });
  auto svc = GetClientServiceByType(0, QuickConfig());
  for (int i = 0; i < 3; ++i) {
    auto resp = svc->Do(Get(srv.URL("/small")));
    ASSERT_TRUE(resp.ok()) << resp.error().Text();
    EXPECT_EQ(resp.value()->StatusCode, 200);
    EXPECT_EQ(resp.value()->Status, "200 OK");
    EXPECT_EQ(resp.value()->Header.Get("X-Custom-Thing"), "v");
    EXPECT_EQ(resp.value()->Header[0].name.front(), 'C');  // canonical names
    // Each small body is read to the end, which lets its connection return to the pool for the
    // next request.
    EXPECT_EQ(resp.value()->ReadAll().value(), "hello");
  }
  auto resp = svc->Do(Get(srv.URL("/big")));
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(resp.value()->ContentLength, static_cast<int64_t>(big));
  std::vector<char> buf(32768);
  size_t total = 0;
  bool intact = true;
  for (;;) {
    // Reads in 32 KiB pieces until Read reports 0, the end of the body. The expected pattern
    // continues across calls through total.
    auto n = resp.value()->Body->Read(buf.data(), buf.size());
    ASSERT_TRUE(n.ok()) << n.error().Text();
    if (n.value() == 0) break;
    for (size_t j = 0; j < n.value(); ++j) intact &= buf[j] == static_cast<char>((total + j) % 251);
    total += n.value();
  }
  EXPECT_EQ(total, big);
  EXPECT_TRUE(intact);
  EXPECT_EQ(srv.ConnectionCount(), 1u);  // one pooled keep-alive connection served all four
}

// A 503 is a successful Do carrying the status code and its standard reason phrase, not an error.
TEST(WebClientTest, ServerErrorsAreResponses) {
  HttpServer srv([](const HttpRequest&) { return HttpReply::Text(503, "busy"); });
  auto resp = GetClientServiceByType(TLSClientType, QuickConfig())->Do(Get(srv.URL("/x")));
  ASSERT_TRUE(resp.ok()) << resp.error().Text();
  EXPECT_EQ(resp.value()->StatusCode, 503);
  EXPECT_EQ(resp.value()->Status, "503 Service Unavailable");
}

TEST(WebClientTest, TransportFailuresCarryMeaningWords) {
  EnvGuard env;
  ClearProxyEnv(env);
  const int port = ClosedPort();
  auto svc = GetClientServiceByType(TLSClientType, QuickConfig());
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  // The refused dial is an offline error in the "Get \"url\": dial tcp addr: connect: connection
  // refused" form.
  auto refused = svc->Do(Get(url));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().IsOffline());
  EXPECT_EQ(refused.error().Text(), "ErrClientOffline : Get \"" + url + "\": dial tcp 127.0.0.1:" +
                                        std::to_string(port) + ": connect: connection refused");

  HttpServer srv([](const HttpRequest& r) {
    if (r.Path() == "/reset") return HttpReply::Reset();
    HttpReply slow = HttpReply::Text(200, "late");
    // The 5 s delay exceeds the 300 ms limit set below, so the wait for headers times out.
    slow.delay = std::chrono::milliseconds(5000);
    return slow;
  });
  auto reset = svc->Do(Get(srv.URL("/reset")));
  ASSERT_FALSE(reset.ok());
  EXPECT_NE(reset.error().Text().find("connection reset by peer"), std::string::npos) << reset.error().Text();
  // For a reset, only the method-and-URL prefix and the reset phrase are pinned.
  EXPECT_EQ(reset.error().Text().rfind("Get \"" + srv.URL("/reset") + "\": ", 0), 0u) << reset.error().Text();

  ClientConfig quick = QuickConfig();
  // A positive TimeoutMillisecond overrides the one-minute TimeoutMinute from QuickConfig.
  quick.TimeoutMillisecond = 300;
  auto late = GetClientServiceByType(TLSClientType, quick)->Do(Get(srv.URL("/late")));
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().Text(), "ErrClientOffline : Get \"" + srv.URL("/late") +
                                     "\": timeout awaiting response headers");

  // The .invalid domain never resolves, so the lookup failure is reported as offline.
  auto unknown = svc->Do(Get("http://no-such-host.invalid/x"));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().Text(),
            "ErrClientOffline : Get \"http://no-such-host.invalid/x\": dial tcp: lookup no-such-host.invalid: no such host");
}

TEST(WebClientTest, TlsHandshakeLimit) {
  // A server that accepts TCP connections but never answers a TLS hello.
  HttpServer silent([](const HttpRequest&) { return HttpReply::Text(200, "never"); });
  // The plain-HTTP server is dialled with https. The one-second handshake limit must end the
  // attempt well before the 30 s dial limit or the one-minute total, which the ten-second bound
  // checks.
  ClientConfig cfg = QuickConfig();
  cfg.DialTimeoutSecond = 30;
  cfg.TLSHandshakeTimeoutSecond = 1;
  const std::string url = "https://127.0.0.1:" + std::to_string(silent.Port()) + "/h";
  const auto start = std::chrono::steady_clock::now();
  auto resp = GetClientServiceByType(TLSClientType, cfg)->Do(Get(url));
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().Text(), "ErrClientOffline : Get \"" + url + "\": TLS handshake timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(WebClientTest, NoProgressLimitEndsAStalledBody) {
  HttpServer srv([](const HttpRequest&) {
    return HttpReply::Slow(20, 10, std::chrono::milliseconds(10000));
  });
  ClientConfig cfg = QuickConfig();
  cfg.NoProgressTimeoutSecond = 1;
  // Do succeeds once the head arrives. The stalled body then fails in ReadAll after a second
  // passes with no bytes.
  auto resp = GetClientServiceByType(TLSClientType, cfg)->Do(Get(srv.URL("/stall")));
  ASSERT_TRUE(resp.ok()) << resp.error().Text();
  auto body = resp.value()->ReadAll();
  ASSERT_FALSE(body.ok());
  EXPECT_NE(body.error().Text().find("timeout"), std::string::npos) << body.error().Text();
}

// The same one-second no-progress limit also applies before the status line arrives, so a reply
// delayed ten seconds fails Do within five.
TEST(WebClientTest, NoProgressLimitAlsoBoundsTheWaitForTheHead) {
  HttpServer srv([](const HttpRequest&) {
    HttpReply r = HttpReply::Text(200, "late");
    r.delay = std::chrono::milliseconds(10000);
    return r;
  });
  ClientConfig cfg = QuickConfig();
  cfg.NoProgressTimeoutSecond = 1;
  const auto start = std::chrono::steady_clock::now();
  auto resp = GetClientServiceByType(TLSClientType, cfg)->Do(Get(srv.URL("/silent")));
  ASSERT_FALSE(resp.ok());
  EXPECT_NE(resp.error().Text().find("timeout"), std::string::npos) << resp.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// Hop n redirects to n-1, alternating 302 and 307, so /hop/9 lands after nine redirects while
// /hop/10 needs ten and hits the limit. Same-host hops keep custom and Authorization headers.
TEST(WebClientTest, RedirectsFollowedByOwnLoop) {
  HttpServer srv([](const HttpRequest& r) {
    const std::string p = r.Path();
    if (p.rfind("/hop/", 0) == 0) {
      const int n = std::stoi(p.substr(5));
      if (n > 0) return HttpReply::Redirect("/hop/" + std::to_string(n - 1), n % 2 ? 302 : 307);
      return HttpReply::Text(200, "landed:" + r.Header("X-Token") + ":" + r.Header("Authorization"));
    }
    if (p == "/to-file") return HttpReply::Redirect("file:///etc/passwd");
    return HttpReply::Text(404, "");
  });
  auto svc = GetClientServiceByType(TLSClientType, QuickConfig());

  Request nine = Get(srv.URL("/hop/9"));
  nine.Header.Set("x-token", "t1");
  nine.Header.Set("Authorization", "Basic abc");
  auto ok = svc->Do(nine);
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  EXPECT_EQ(ok.value()->ReadAll().value(), "landed:t1:Basic abc");  // same host keeps credentials
  EXPECT_EQ(ok.value()->Request.URL, srv.URL("/hop/0"));

  auto ten = svc->Do(Get(srv.URL("/hop/10")));
  ASSERT_FALSE(ten.ok());
  // The limit error quotes the last Location as sent, a relative path, not the resolved URL.
  EXPECT_EQ(ten.error().Text(), "Get \"/hop/0\": stopped after 10 redirects");

  // A per-request policy sees each hop and the requests made so far.
  std::vector<size_t> seen;
  Request own = Get(srv.URL("/hop/3"));
  // The callback runs before each hop and receives the requests made so far. Its edit to the next
  // request reaches the server, and returning an empty Error allows the hop, so /hop/3 lands with
  // "hop3".
  own.CheckRedirect = [&](Request& next, const std::vector<Request>& via) {
    seen.push_back(via.size());
    next.Header.Set("x-token", "hop" + std::to_string(via.size()));
    return Error();
  };
  auto mine = svc->Do(own);
  ASSERT_TRUE(mine.ok());
  EXPECT_EQ(mine.value()->ReadAll().value(), "landed:hop3:");
  EXPECT_EQ(seen, (std::vector<size_t>{1, 2, 3}));

  // Redirect targets pass the same scheme check as new requests.
  auto file = svc->Do(Get(srv.URL("/to-file")));
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().Text(), "Get \"file:///etc/passwd\": unsupported protocol scheme \"file\"");
}

// Without a caller choice, the client asks for gzip, decodes the body, drops Content-Encoding and
// reports length -1 because the decoded size is unknown. A Range header turns this off entirely,
// and an explicit Accept-Encoding is sent as given.
TEST(WebClientTest, GzipAskedAndDecodedUnlessRequestChoosesEncoding) {
  const std::string plain(100000, 'z');
  HttpServer srv([&](const HttpRequest& r) {
    if (r.Header("Accept-Encoding").find("gzip") != std::string::npos) {
      return HttpReply::Text(200, testsupport::Gzip(plain)).Header("Content-Encoding", "gzip");
    }
    return HttpReply::Text(200, "raw:" + r.Header("Accept-Encoding"));
  });
  auto svc = GetClientServiceByType(TLSClientType, QuickConfig());
  auto resp = svc->Do(Get(srv.URL("/z")));
  ASSERT_TRUE(resp.ok());
  EXPECT_TRUE(resp.value()->Uncompressed);
  EXPECT_FALSE(resp.value()->Header.Has("Content-Encoding"));
  EXPECT_EQ(resp.value()->ContentLength, -1);
  EXPECT_EQ(resp.value()->ReadAll().value(), plain);

  Request ranged = Get(srv.URL("/z"));
  ranged.Header.Set("Range", "bytes=0-");
  EXPECT_EQ(svc->Do(ranged).value()->ReadAll().value(), "raw:");
  Request own = Get(srv.URL("/z"));
  own.Header.Set("Accept-Encoding", "identity");
  EXPECT_EQ(svc->Do(own).value()->ReadAll().value(), "raw:identity");
}

// With verification on, the self-signed certificate fails with an x509 message. With it off, the
// body is read.
TEST(WebClientTest, CertificateVerificationFollowsSetting) {
  HttpServer srv([](const HttpRequest&) { return HttpReply::Text(200, "secure"); },
                 testsupport::TlsIdentity::SelfSigned());
  ClientConfig cfg = QuickConfig();
  cfg.ValidateSSLCertificate = true;
  auto strict = GetClientServiceByType(TLSClientType, cfg)->Do(Get(srv.URL("/s")));
  ASSERT_FALSE(strict.ok());
  EXPECT_NE(strict.error().Text().find("x509: certificate signed by unknown authority"), std::string::npos)
      << strict.error().Text();

  cfg.ValidateSSLCertificate = false;
  auto lax = GetClientServiceByType(TLSClientType, cfg)->Do(Get(srv.URL("/s")));
  ASSERT_TRUE(lax.ok()) << lax.error().Text();
  EXPECT_EQ(lax.value()->ReadAll().value(), "secure");
  // The basic client always verifies.
  EXPECT_FALSE(GetClientServiceByType(1, cfg)->Do(Get(srv.URL("/s"))).ok());
}

// A fixed "http" proxy setting sends Proxy-Authorization even when the user and password are
// empty. The proxy sees the absolute URL as the request target.
TEST(WebClientTest, FixedProxyAlwaysSendsBasicAuthorisation) {
  EnvGuard env;
  ClearProxyEnv(env);
  HttpServer origin([](const HttpRequest& r) {
    return HttpReply::Text(200, "via:" + r.Header("Proxy-Authorization"));
  });
  HttpServer tlsOrigin([](const HttpRequest&) { return HttpReply::Text(200, "tunnelled"); },
                       testsupport::TlsIdentity::SelfSigned());
  testsupport::ForwardProxy proxy;
  struct {
    const char* user;
    const char* password;
    const char* want;
  } cases[] = {{"alice", "s3cret", "Basic YWxpY2U6czNjcmV0"}, {"", "", "Basic Og=="}};
  for (const auto& c : cases) {
    ClientConfig cfg = QuickConfig();
    cfg.ProxySetting = ProxySetting{"127.0.0.1", proxy.Port(), c.user, c.password, "http"};
    auto svc = GetClientServiceByType(TLSClientType, cfg);
    const size_t before = proxy.RequestCount();
    auto resp = svc->Do(Get(origin.URL("/p")));
    ASSERT_TRUE(resp.ok()) << resp.error().Text();
    EXPECT_EQ(resp.value()->ReadAll().value(), "via:");  // the origin never sees the credentials
    ASSERT_EQ(proxy.RequestCount(), before + 1);
    auto seen = proxy.Requests().back();
    EXPECT_EQ(seen.target, origin.URL("/p"));
    EXPECT_EQ(seen.Header("Proxy-Authorization"), c.want);
  }
  // HTTPS goes through a CONNECT tunnel that carries the credentials too.
  ClientConfig cfg = QuickConfig();
  cfg.ProxySetting = ProxySetting{"127.0.0.1", proxy.Port(), "bob", "pw", "http"};
  // For HTTPS the proxy receives only a CONNECT carrying the credentials, and the request itself
  // travels inside the tunnel.
  auto resp = GetClientServiceByType(TLSClientType, cfg)->Do(Get(tlsOrigin.URL("/t")));
  ASSERT_TRUE(resp.ok()) << resp.error().Text();
  EXPECT_EQ(resp.value()->ReadAll().value(), "tunnelled");
  EXPECT_EQ(proxy.Requests().back().method, "CONNECT");
  EXPECT_EQ(proxy.Requests().back().Header("Proxy-Authorization"), "Basic Ym9iOnB3");
}

// The environment value has no scheme yet still works. The proxy's 502 for the unreachable origin
// is a response, not an error, and no Proxy-Authorization is added when the environment proxy has
// no credentials.
TEST(WebClientTest, EnvironmentProxyAndFallback) {
  EnvGuard env;
  ClearProxyEnv(env);
  testsupport::ForwardProxy proxy;
  env.Set("HTTP_PROXY", ("127.0.0.1:" + std::to_string(proxy.Port())).c_str());
  env.Set("NO_PROXY", "skip.invalid");
  // An unparsable fixed proxy falls back to the environment.
  ClientConfig cfg = QuickConfig();
  cfg.ProxySetting = ProxySetting{"127.0.0.1", 8080, "", "", ""};
  auto svc = GetClientServiceByType(TLSClientType, cfg);
  auto resp = svc->Do(Get("http://through.invalid/pkg"));
  ASSERT_TRUE(resp.ok()) << resp.error().Text();
  EXPECT_EQ(resp.value()->StatusCode, 502);  // the proxy could not reach the origin
  ASSERT_EQ(proxy.RequestCount(), 1u);
  EXPECT_EQ(proxy.Requests()[0].target, "http://through.invalid/pkg");
  EXPECT_FALSE(proxy.Requests()[0].HasHeader("Proxy-Authorization"));
  // Excluded and loopback hosts go direct.
  EXPECT_FALSE(svc->Do(Get("http://skip.invalid/pkg")).ok());
  HttpServer local([](const HttpRequest&) { return HttpReply::Text(200, "direct"); });
  EXPECT_EQ(svc->Do(Get(local.URL("/d"))).value()->ReadAll().value(), "direct");
  EXPECT_EQ(proxy.RequestCount(), 1u);
}

TEST(WebClientTest, ProxyFromEnvironmentRules) {
  EnvGuard env;
  ClearProxyEnv(env);
  env.Set("HTTP_PROXY", "http://u:p@proxy.local:3128");
  env.Set("https_proxy", "secure.local:8443");
  env.Set("NO_PROXY", "example.com, .corp.net,10.0.0.0/8,host.org:8080,*.wild.io");
  struct {
    const char* url;
    const char* want;
  } cases[] = {
      {"http://other.org/x", "http://u:p@proxy.local:3128"},
      {"https://other.org/x", "http://secure.local:8443"},
      {"http://example.com/x", ""},
      {"http://a.example.com/x", ""},
      {"http://notexample.com/x", "http://u:p@proxy.local:3128"},
      {"http://corp.net/x", "http://u:p@proxy.local:3128"},
      {"http://a.corp.net/x", ""},
      {"http://10.9.8.7/x", ""},
      {"http://11.0.0.1/x", "http://u:p@proxy.local:3128"},
      {"http://host.org:8080/x", ""},
      {"http://host.org/x", "http://u:p@proxy.local:3128"},
      {"http://b.wild.io/x", ""},
      {"http://localhost:8080/x", ""},
      {"http://127.0.0.2/x", ""},
      {"http://[::1]/x", ""},
  };
  for (const auto& c : cases) {
    auto got = client::ProxyFromEnvironment(c.url);
    ASSERT_TRUE(got.ok()) << c.url;
    EXPECT_EQ(got.value(), c.want) << c.url;
  }
  env.Set("NO_PROXY", "*");
  // A lone "*" in NO_PROXY sends every host direct.
  EXPECT_EQ(client::ProxyFromEnvironment("http://other.org/x").value(), "");
}

// An unknown tracing type is an error. A null config or the recognised type returns the given
// client itself, and a service whose tracing config is invalid still serves requests through the
// plain client.
TEST(WebClientTest, TracingKeepsThePlainClient) {
  EnvGuard env;
  env.Set("TRACING_ENABLED", "TRUE");
  auto plain = client::Basic(client::Config{}, true);
  auto bad = std::make_shared<tracing::Config>();
  bad->Enabled = true;
  bad->Type = "zipkin";
  auto r = tracing::HTTPClient(bad, plain);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "tracing type zipkin is not a valid option");
  auto xray = std::make_shared<tracing::Config>(*bad);
  xray->Type = "xray";
  EXPECT_EQ(tracing::HTTPClient(xray, plain).value(), plain);
  EXPECT_EQ(tracing::HTTPClient(nullptr, plain).value(), plain);

  HttpServer srv([](const HttpRequest&) { return HttpReply::Text(200, "plain"); });
  ClientConfig cfg = QuickConfig();
  cfg.TracingConfig = bad;
  auto resp = GetClientServiceByType(TLSClientType, cfg)->Do(Get(srv.URL("/")));
  ASSERT_TRUE(resp.ok()) << resp.error().Text();
  EXPECT_EQ(resp.value()->ReadAll().value(), "plain");
}

TEST(WebClientTest, ConcurrentFirstUseSharesOneClient) {
  HttpServer srv([](const HttpRequest&) { return HttpReply::Text(200, "ok"); });
  ClientConfig cfg = QuickConfig();
  cfg.MaxIdleConnsPerHost = 8;
  auto svc = GetClientServiceByType(TLSClientType, cfg);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  // Forty requests from eight threads. MaxIdleConnsPerHost of 8 lets each thread's connection stay
  // pooled, so none needs to be discarded and reopened.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 5; ++j) {
        auto r = svc->Do(Get(srv.URL("/c")));
        if (r.ok() && r.value()->ReadAll().value() == "ok") ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 40);
  // One client, one pool: never more connections than concurrent requests.
  EXPECT_LE(srv.ConnectionCount(), 8u);
}

}  // namespace
}  // namespace fenwary::webclient
