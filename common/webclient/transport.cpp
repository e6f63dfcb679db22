// The libcurl transport behind `client::Basic` and `client::TLS`.
//
// Each pooled connection is a pair of one multi handle and one easy handle:
// the multi's connection cache (one entry) holds the keep-alive connection,
// so the pool decides exactly which idle connections are kept, per host and
// in total, and for how long. A request checks a pair out, drives it on the
// calling thread, and the response body pulls data through the same pair;
// the pair goes back to the pool when the body has been read to its end.
// DNS results and TLS sessions are shared by all pairs of a client through
// a share handle.
//
// Locks: Pool::mu_ guards the idle list; Share's per-data mutexes are taken
// by libcurl only; ClientImpl::policyMu_ guards the client-wide redirect
// policy. None is held while another is taken.

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <list>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "common/runtime/strfmt.h"
#include "common/runtime/text.h"
#include "common/runtime/thread_annotations.h"
#include "common/webclient/client.h"
#include "common/webclient/transport_error.h"
#include "common/webclient/url.h"

namespace fenwary::webclient::client {
namespace {

using Clock = std::chrono::steady_clock;

constexpr long kReceiveBufferSize = 256 * 1024;
// Unread body bytes held before the transfer pauses for the reader.
constexpr size_t kPendingHighWater = 1024 * 1024;
constexpr int kDefaultMaxIdlePerHost = 2;
constexpr long kDefaultKeepAliveSeconds = 15;
constexpr int kPollMillis = 1000;
constexpr int kHandshakePollMillis = 50;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string BasicAuth(const std::string& user, const std::string& password) {
  return "Basic " + text::Base64(user + ":" + password);
}

// "Get", "Head": the operation word of transport error texts.
std::string Op(std::string_view method) {
  if (method.empty()) return "Get";
  std::string out(method);
  for (size_t i = 1; i < out.size(); ++i) {
    if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
  }
  return out;
}

// A password in a URL never reaches an error text.
std::string StripPassword(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const size_t start = scheme + 3;
  const size_t end = url.find_first_of("/?#", start);
  const size_t at = url.rfind('@', end == std::string::npos ? url.size() : end);
  if (at == std::string::npos || at < start) return url;
  const size_t colon = url.find(':', start);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + "***" + url.substr(at);
}

Error TransportError(std::string_view method, const std::string& url, const std::string& cause) {
  return Errorf("%s %q: %s", Op(method), StripPassword(url), cause);
}

// ---------------------------------------------------------------------------
// Settings resolved once when a client is built.

struct Settings {
  bool tlsClient = false;
  bool verify = true;
  Duration timeout{0};
  long dialTimeoutMs = 0;
  long tlsHandshakeTimeoutMs = 0;
  long keepAliveSeconds = kDefaultKeepAliveSeconds;  // 0: off
  long expectContinueMs = 0;
  long noProgressSeconds = 0;
  int maxIdle = 0;
  int maxIdlePerHost = kDefaultMaxIdlePerHost;
  Duration idleTimeout{0};

  enum class ProxyMode { kEnvironment, kFixed, kNone } proxyMode = ProxyMode::kEnvironment;
  std::string fixedProxy;      // scheme://host:port
  std::string fixedProxyAuth;  // "Basic ..."
};

Settings MakeSettings(const Config& c, bool tls, bool ignoreProxy) {
  Settings s;
  s.tlsClient = tls;
  s.verify = tls ? c.ValidateSSLCertificate : true;
  if (c.TimeoutMillisecond > 0) {
    s.timeout = std::chrono::milliseconds(c.TimeoutMillisecond);
  } else if (c.TimeoutMinute > 0) {
    s.timeout = std::chrono::minutes(c.TimeoutMinute);
  }
  s.dialTimeoutMs = c.DialTimeoutSecond > 0 ? c.DialTimeoutSecond * 1000L : 0;
  s.tlsHandshakeTimeoutMs = c.TLSHandshakeTimeoutSecond > 0 ? c.TLSHandshakeTimeoutSecond * 1000L : 0;
  if (c.DialKeepAliveSecond > 0) {
    s.keepAliveSeconds = c.DialKeepAliveSecond;
  } else if (c.DialKeepAliveSecond < 0) {
    s.keepAliveSeconds = 0;
  }
  s.expectContinueMs = c.ExpectContinueTimeoutSecond > 0 ? c.ExpectContinueTimeoutSecond * 1000L : 0;
  s.noProgressSeconds = c.NoProgressTimeoutSecond > 0 ? c.NoProgressTimeoutSecond : 0;
  s.maxIdle = c.MaxIdleConns > 0 ? c.MaxIdleConns : 0;
  s.maxIdlePerHost = c.MaxIdleConnsPerHost > 0 ? c.MaxIdleConnsPerHost : kDefaultMaxIdlePerHost;
  s.idleTimeout = std::chrono::minutes(c.IdleConnTimeoutMinute > 0 ? c.IdleConnTimeoutMinute : 0);

  if (c.UseIEProxy) {
    s.proxyMode = Settings::ProxyMode::kEnvironment;
  } else if (ignoreProxy) {
    s.proxyMode = Settings::ProxyMode::kNone;
  } else if (!c.Proxy.Address.empty()) {
    const std::string url = strfmt::Format("%s://%s:%d", c.Proxy.Protocol, c.Proxy.Address, c.Proxy.Port);
    auto parts = ParseURL(url);
    if (parts.ok() && !parts->Host.empty() && !parts->Scheme.empty()) {
      s.proxyMode = Settings::ProxyMode::kFixed;
      s.fixedProxy = url;
      // Credentials always travel with the fixed proxy, empty ones included.
      s.fixedProxyAuth = BasicAuth(c.Proxy.UserName, c.Proxy.Password);
    }
  }
  return s;
}

// ---------------------------------------------------------------------------
// Share handle and connection pool.

class Share {
 public:
  Share() : sh_(curl_share_init()) {
    curl_share_setopt(sh_, CURLSHOPT_LOCKFUNC, &Share::Lock);
    curl_share_setopt(sh_, CURLSHOPT_UNLOCKFUNC, &Share::Unlock);
    curl_share_setopt(sh_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Share() { curl_share_cleanup(sh_); }
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;
  CURLSH* get() const { return sh_; }

 private:
  static void Lock(CURL*, curl_lock_data d, curl_lock_access, void* u) {
    static_cast<Share*>(u)->mu_[static_cast<size_t>(d) % kLocks].lock();
  }
  static void Unlock(CURL*, curl_lock_data d, void* u) {
    static_cast<Share*>(u)->mu_[static_cast<size_t>(d) % kLocks].unlock();
  }
  static constexpr size_t kLocks = CURL_LOCK_DATA_LAST;
  CURLSH* sh_;
  std::array<std::mutex, kLocks> mu_;
};

// One keep-alive connection slot: a multi handle whose cache holds at most
// one connection, and the easy handle that uses it.
struct Conn {
  Conn() : multi(curl_multi_init()), easy(curl_easy_init()) {
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
  }
  ~Conn() {
    curl_easy_setopt(easy, CURLOPT_SHARE, nullptr);
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  static curl_socket_t OnOpenSocket(void* ud, curlsocktype purpose, curl_sockaddr* a) {
    const int fd = ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    if (purpose == CURLSOCKTYPE_IPCXN) static_cast<Conn*>(ud)->fresh.push_back(fd);
    return fd;
  }

  static int OnCloseSocket(void* ud, curl_socket_t fd) {
    std::erase(static_cast<Conn*>(ud)->fresh, fd);
    return ::close(fd);
  }

  CURLM* multi;
  CURL* easy;
  std::string key;
  Clock::time_point idleSince;
  // Sockets opened for the current exchange and still open.
  std::vector<curl_socket_t> fresh;
};

class Pool {
 public:
  explicit Pool(const Settings& s) : maxIdle_(s.maxIdle), maxIdlePerHost_(s.maxIdlePerHost), idleTimeout_(s.idleTimeout) {}

  ~Pool() {
    {
      MutexLock l(mu_);
      closing_ = true;
    }
    reaperCv_.notify_all();
    if (reaper_.joinable()) reaper_.join();
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  std::unique_ptr<Conn> Get(const std::string& key) EXCLUDES(mu_) {
    std::vector<std::unique_ptr<Conn>> expired;
    std::unique_ptr<Conn> found;
    {
      MutexLock l(mu_);
      DropExpiredLocked(expired);
      for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
        if ((*it)->key == key) {
          found = std::move(*it);
          idle_.erase(std::next(it).base());
          break;
        }
      }
    }
    expired.clear();  // closes outside the lock
    if (!found) found = std::make_unique<Conn>();
    found->key = key;
    return found;
  }

  void Put(std::unique_ptr<Conn> c) EXCLUDES(mu_) {
    std::vector<std::unique_ptr<Conn>> dropped;
    {
      MutexLock l(mu_);
      DropExpiredLocked(dropped);
      const auto sameHost = std::count_if(idle_.begin(), idle_.end(), [&](const auto& x) { return x->key == c->key; });
      if (sameHost >= maxIdlePerHost_) {
        dropped.push_back(std::move(c));
      } else {
        c->idleSince = Clock::now();
        idle_.push_back(std::move(c));
        while (maxIdle_ > 0 && idle_.size() > static_cast<size_t>(maxIdle_)) {
          dropped.push_back(std::move(idle_.front()));
          idle_.pop_front();
        }
        // Idle connections close on time even when the client goes quiet.
        if (idleTimeout_.count() > 0 && !reaper_.joinable()) reaper_ = std::thread([this] { Reap(); });
      }
    }
  }

  size_t IdleCount() EXCLUDES(mu_) {
    MutexLock l(mu_);
    return idle_.size();
  }

 private:
  void DropExpiredLocked(std::vector<std::unique_ptr<Conn>>& out) REQUIRES(mu_) {
    if (idleTimeout_.count() <= 0) return;
    const auto now = Clock::now();
    while (!idle_.empty() && now - idle_.front()->idleSince >= idleTimeout_) {
      out.push_back(std::move(idle_.front()));
      idle_.pop_front();
    }
  }

  void Reap() EXCLUDES(mu_) {
    MutexLock l(mu_);
    while (!closing_) {
      const auto wake = idle_.empty() ? Clock::now() + idleTimeout_ : idle_.front()->idleSince + idleTimeout_;
      while (!closing_)
        if (reaperCv_.wait_until(l.Native(), wake) == std::cv_status::timeout) break;
      std::vector<std::unique_ptr<Conn>> expired;
      DropExpiredLocked(expired);
      l.Unlock();
      expired.clear();
      l.Lock();
    }
  }

  const int maxIdle_;
  const int maxIdlePerHost_;
  const Duration idleTimeout_;
  Mutex mu_;
  std::deque<std::unique_ptr<Conn>> idle_ GUARDED_BY(mu_);  // oldest first
  bool closing_ GUARDED_BY(mu_) = false;
  std::condition_variable reaperCv_;
  std::thread reaper_ GUARDED_BY(mu_);  // started by the first Put when idle connections expire
};

// State shared by a client and every response body it handed out.
struct Shared {
  explicit Shared(Settings s) : settings(std::move(s)), pool(settings) {}
  Settings settings;
  Share share;  // declared before pool: outlives the pooled handles
  Pool pool;
};

// ---------------------------------------------------------------------------
// One request/response exchange on one pooled connection.

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

class Transfer {
 public:
  Transfer(std::shared_ptr<Shared> shared, std::unique_ptr<Conn> conn)
      : shared_(std::move(shared)), conn_(std::move(conn)) {
    errbuf_[0] = '\0';
  }
  ~Transfer() { Abort(); }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Configures the handle for `req` and starts it; `timeoutMs` 0 means none.
  void Start(const Request& req, const URLParts& url, const std::string& proxy, const std::string& proxyAuth,
             long timeoutMs) {
    const Settings& s = shared_->settings;
    CURL* e = conn_->easy;
    method_ = req.Method;
    url_ = url;
    proxy_ = proxy;
    curl_easy_reset(e);
    curl_easy_setopt(e, CURLOPT_URL, req.URL.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_SHARE, shared_->share.get());
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::OnWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Transfer::OnPrereq);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, this);
    // Socket callbacks belong to the pooled slot: a connection may be closed
    // long after this exchange ended.
    conn_->fresh.clear();
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Conn::OnOpenSocket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, conn_.get());
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Conn::OnCloseSocket);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, conn_.get());

    // Time limits. libcurl's connect limit covers the TLS handshake too.
    // libcurl's connect limit spans TCP and TLS; the TLS part alone is
    // checked by WaitForHead.
    long connectMs = s.dialTimeoutMs;
    if (connectMs > 0 && url.Scheme == "https") connectMs += s.tlsHandshakeTimeoutMs;
    if (connectMs > 0) curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, connectMs);
    if (url.Scheme == "https") handshakeLimit_ = std::chrono::milliseconds(s.tlsHandshakeTimeoutMs);
    if (timeoutMs > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeoutMs);
    if (s.expectContinueMs > 0) curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, s.expectContinueMs);
    noProgress_ = std::chrono::seconds(s.noProgressSeconds);
    if (s.keepAliveSeconds > 0) {
      curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
      curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, s.keepAliveSeconds);
      curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, s.keepAliveSeconds);
    }
    // The pool enforces the idle limit; libcurl must not drop connections
    // earlier on its own default.
    const long maxAge = s.idleTimeout.count() > 0
                            ? static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(s.idleTimeout).count())
                            : 365L * 24 * 3600;
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, maxAge);

    // TLS: verification may be switched off only on the TLS client.
    const long verify = s.verify ? 1L : 0L;
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, verify);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, s.verify ? 2L : 0L);
    curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYPEER, verify);
    curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYHOST, s.verify ? 2L : 0L);

    // Proxy: chosen by the client, never by libcurl's own environment rules.
    curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(e, CURLOPT_NOPROXY, "");
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
    if (!proxy.empty() && !proxyAuth.empty()) {
      proxyHeaders_.reset(curl_slist_append(nullptr, ("Proxy-Authorization: " + proxyAuth).c_str()));
      curl_easy_setopt(e, CURLOPT_PROXYHEADER, proxyHeaders_.get());
    }

    // Method and body.
    if (req.Method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (req.Method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body.size()));
      curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, req.Body.data());
      if (req.Method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
    }

    // Headers: exactly the request's, plus gzip negotiation.
    curl_slist* list = nullptr;
    std::string line;
    for (const auto [name, value] : req.Header) {
      line.assign(name);
      if (value.empty()) {
        line += ';';
      } else {
        line += ": ";
        line += value;
      }
      list = curl_slist_append(list, line.c_str());
    }
    for (const char* suppressed : {"Accept", "Expect", "Content-Type"}) {
      if (!req.Header.Has(suppressed)) list = curl_slist_append(list, (std::string(suppressed) + ":").c_str());
    }
    headers_.reset(list);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers_.get());
    askedGzip_ = !req.Header.Has("Accept-Encoding") && !req.Header.Has("Range") && req.Method != "HEAD";
    if (askedGzip_) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");

    curl_multi_add_handle(conn_->multi, e);
    added_ = true;
  }

  // Drives the transfer until the response head is complete or the
  // transfer ended.
  void WaitForHead() {
    // The no-progress limit also bounds the wait for the head (connecting
    // included): a server that accepts and then says nothing is stalled too.
    const Clock::time_point headStart = Clock::now();
    Pump(false);
    while (!headDone_ && !done_) {
      Pump(true);
      const bool headOverdue = noProgress_.count() > 0 && Clock::now() - headStart >= noProgress_;
      if (!headDone_ && !done_ && (HandshakeOverdue() || headOverdue)) {
        done_ = true;
        result_ = CURLE_OPERATION_TIMEDOUT;
      }
    }
  }

  bool HeadDone() const { return headDone_; }
  bool Done() const { return done_; }
  CURLcode Result() const { return result_; }

  // Cause text of a failed transfer.
  std::string FailureCause() {
    TransportFailure f;
    f.code = result_;
    long osErrno = 0;
    curl_easy_getinfo(conn_->easy, CURLINFO_OS_ERRNO, &osErrno);
    f.osErrno = osErrno;
    f.detail = errbuf_;
    if (f.detail.empty()) f.detail = curl_easy_strerror(result_);
    f.host = url_.Host;
    f.scheme = url_.Scheme;
    f.target = URLParts{url_.Scheme, "", "", false, url_.Host, url_.PortOrDefault(), "", ""}.HostPort();
    f.viaProxy = !proxy_.empty();
    if (f.viaProxy) {
      auto p = ParseURL(proxy_);
      if (p.ok()) {
        f.proxyHost = p->Host;
        URLParts hp = *p;
        hp.Port = p->PortOrDefault().empty() ? "1080" : p->PortOrDefault();
        f.proxy = hp.HostPort();
      }
      long connectCode = 0;
      curl_easy_getinfo(conn_->easy, CURLINFO_HTTP_CONNECTCODE, &connectCode);
      f.connectCode = connectCode;
    }
    char* ip = nullptr;
    long port = 0;
    curl_easy_getinfo(conn_->easy, CURLINFO_PRIMARY_IP, &ip);
    curl_easy_getinfo(conn_->easy, CURLINFO_PRIMARY_PORT, &port);
    if (ip != nullptr && *ip != '\0' && port > 0) {
      const std::string addr(ip);
      f.remote = (addr.find(':') != std::string::npos ? "[" + addr + "]" : addr) + ":" + std::to_string(port);
    }
    if (headDone_) {
      f.phase = TransferPhase::kReadingBody;
    } else if (prereqDone_) {
      f.phase = TransferPhase::kAwaitingHeaders;
    } else if (TcpConnected()) {
      f.phase = TransferPhase::kHandshake;
    } else {
      f.phase = TransferPhase::kConnecting;
    }
    return TransportCause(f);
  }

  // Moves the parsed head into `r`.
  void FillResponse(Response& r) {
    r.StatusCode = status_;
    r.Status = statusText_;
    r.Proto = proto_;
    r.Header = std::move(head_);
    if (askedGzip_) {
      std::string enc = r.Header.Get("Content-Encoding");
      for (char& c : enc) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (enc == "gzip") {
        r.Header.Del("Content-Encoding");
        r.Header.Del("Content-Length");
        r.Uncompressed = true;
      }
    }
    const std::string cl = r.Header.Get("Content-Length");
    if (!cl.empty()) {
      char* end = nullptr;
      const long long v = std::strtoll(cl.c_str(), &end, 10);
      if (end != nullptr && *end == '\0' && v >= 0) r.ContentLength = v;
    }
  }

  // Body bytes into `buf`; 0 at the end.
  fenwary::Result<size_t> Read(char* buf, size_t n) {
    if (n == 0) return size_t{0};
    for (;;) {
      if (pendingPos_ < pending_.size()) {
        const size_t k = std::min(n, pending_.size() - pendingPos_);
        std::memcpy(buf, pending_.data() + pendingPos_, k);
        pendingPos_ += k;
        if (pendingPos_ == pending_.size()) {
          pending_.clear();
          pendingPos_ = 0;
          Resume();
        }
        return k;
      }
      if (paused_) {
        Resume();
        continue;
      }
      if (failure_) return fenwary::Error::New(*failure_);
      if (done_ || !added_) {
        if (!added_ || result_ == CURLE_OK) {
          Finish();
          return size_t{0};
        }
        failure_ = FailureCause();  // every later read reports it again
        Finish();
        return fenwary::Error::New(*failure_);
      }
      // Let the next delivery land in the caller's buffer directly.
      direct_ = buf;
      directCap_ = n;
      directLen_ = 0;
      Pump(false);
      if (directLen_ == 0 && pendingPos_ == pending_.size() && !done_ && !paused_) {
        Pump(true);
        if (directLen_ == 0 && pendingPos_ == pending_.size() && !done_ && Stalled()) {
          // Nothing arrived for too long: end the transfer as a time-out.
          done_ = true;
          result_ = CURLE_OPERATION_TIMEDOUT;
        }
      }
      const size_t got = directLen_;
      direct_ = nullptr;
      directCap_ = 0;
      if (got > 0) return got;
    }
  }

  // Ends the exchange; a connection whose response arrived in full is still
  // pooled, any other is closed.
  void Abort() {
    if (!added_) return;
    if (done_ && result_ == CURLE_OK) {
      Finish();
      return;
    }
    curl_multi_remove_handle(conn_->multi, conn_->easy);
    added_ = false;
    conn_.reset();
    pending_.clear();
    pendingPos_ = 0;
  }

 private:
  bool Stalled() const { return noProgress_.count() > 0 && Clock::now() - lastData_ >= noProgress_; }

  // True once the TLS handshake (counted from the end of the TCP connect)
  // has taken longer than its limit.
  bool HandshakeOverdue() {
    if (handshakeLimit_.count() <= 0 || prereqDone_) return false;
    if (!handshakeStart_) {
      if (TcpConnected()) handshakeStart_ = Clock::now();
      return false;
    }
    return Clock::now() - *handshakeStart_ >= handshakeLimit_;
  }

  // Runs libcurl; with `wait`, first waits for socket activity (bounded).
  void Pump(bool wait) {
    if (wait) {
      int waitMs = kPollMillis;
      if (noProgress_.count() > 0 && headDone_) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(lastData_ + noProgress_ - Clock::now());
        waitMs = static_cast<int>(std::clamp<long long>(left.count(), 1, kPollMillis));
      }
      if (handshakeLimit_.count() > 0 && !prereqDone_) waitMs = std::min(waitMs, kHandshakePollMillis);
      curl_multi_poll(conn_->multi, nullptr, 0, waitMs, nullptr);
    }
    int running = 0;
    curl_multi_perform(conn_->multi, &running);
    int queued = 0;
    while (CURLMsg* m = curl_multi_info_read(conn_->multi, &queued)) {
      if (m->msg == CURLMSG_DONE) {
        done_ = true;
        result_ = m->data.result;
      }
    }
  }

  void Resume() {
    if (!paused_ || !added_) return;
    paused_ = false;
    curl_easy_pause(conn_->easy, CURLPAUSE_CONT);
  }

  // After a complete, successful exchange the connection goes back to the
  // pool; after a failure it is dropped.
  void Finish() {
    if (!added_) return;
    curl_multi_remove_handle(conn_->multi, conn_->easy);
    added_ = false;
    if (done_ && result_ == CURLE_OK) {
      shared_->pool.Put(std::move(conn_));
    } else {
      conn_.reset();
    }
  }

  static size_t OnHeader(char* p, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    const size_t len = size * n;
    std::string_view line(p, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (t->headDone_) return len;  // trailers
    if (line.substr(0, 5) == "HTTP/") {
      const size_t sp = line.find(' ');
      t->proto_ = std::string(line.substr(0, sp));
      std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
      while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
      t->statusText_ = std::string(rest);
      t->status_ = 0;
      for (size_t i = 0; i < 3 && i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i) {
        t->status_ = t->status_ * 10 + (rest[i] - '0');
      }
      t->head_.clear();
      return len;
    }
    if (line.empty()) {
      // The end of an interim (1xx) head is not the end of the response head.
      if (t->status_ >= 200 || t->status_ < 100) {
        t->headDone_ = true;
        t->lastData_ = Clock::now();
      }
      return len;
    }
    if (line.front() == ' ' || line.front() == '\t') return len;  // obsolete folding
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return len;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    t->head_.Add(line.substr(0, colon), value);
    return len;
  }

  static size_t OnWrite(char* p, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    const size_t len = size * n;
    t->headDone_ = true;
    t->lastData_ = Clock::now();
    size_t used = 0;
    if (t->direct_ != nullptr && t->pendingPos_ == t->pending_.size()) {
      used = std::min(len, t->directCap_ - t->directLen_);
      std::memcpy(t->direct_ + t->directLen_, p, used);
      t->directLen_ += used;
    } else if (t->pending_.size() - t->pendingPos_ >= kPendingHighWater) {
      // Hold the transfer until the reader catches up.
      t->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    t->pending_.append(p + used, len - used);
    return len;
  }

  // Whether a TCP connection of this transfer is established (a reused
  // connection counts as established).
  bool TcpConnected() {
    if (tcpConnected_ || !conn_) return tcpConnected_;
    for (curl_socket_t fd : conn_->fresh) {
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) return tcpConnected_ = true;
    }
    return false;
  }

  static int OnPrereq(void* ud, char*, char*, int, int) {
    static_cast<Transfer*>(ud)->prereqDone_ = true;
    return CURL_PREREQFUNC_OK;
  }

  std::shared_ptr<Shared> shared_;
  std::unique_ptr<Conn> conn_;
  char errbuf_[CURL_ERROR_SIZE];
  Slist headers_;
  Slist proxyHeaders_;
  std::string method_;
  URLParts url_;
  std::string proxy_;
  bool askedGzip_ = false;
  bool added_ = false;
  bool prereqDone_ = false;
  bool tcpConnected_ = false;
  bool headDone_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  int status_ = 0;
  std::string statusText_;
  std::string proto_;
  Headers head_;
  std::string pending_;  // received, unread body bytes from pendingPos_
  size_t pendingPos_ = 0;
  bool paused_ = false;
  std::optional<std::string> failure_;  // cause of a failed body transfer
  Duration noProgress_{0};
  Duration handshakeLimit_{0};
  std::optional<Clock::time_point> handshakeStart_;
  Clock::time_point lastData_;  // last body byte (or the end of the head)
  char* direct_ = nullptr;
  size_t directCap_ = 0;
  size_t directLen_ = 0;
};

class TransferBody final : public BodyReader {
 public:
  explicit TransferBody(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}
  fenwary::Result<size_t> Read(char* buf, size_t n) override {
    if (!t_) return size_t{0};
    return t_->Read(buf, n);
  }
  void Close() override { t_.reset(); }

 private:
  std::unique_ptr<Transfer> t_;
};

// ---------------------------------------------------------------------------

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string LowerHost(std::string h) {
  for (char& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return h;
}

// Credentials follow a redirect only to the same host or one of its
// subdomains.
bool KeepSensitiveHeaders(const std::string& initialURL, const std::string& nextURL) {
  auto a = ParseURL(initialURL);
  auto b = ParseURL(nextURL);
  if (!a.ok() || !b.ok()) return false;
  const std::string from = LowerHost(a->Host), to = LowerHost(b->Host);
  if (from == to) return true;
  return to.size() > from.size() && to.compare(to.size() - from.size(), from.size(), from) == 0 &&
         to[to.size() - from.size() - 1] == '.';
}

class ClientImpl final : public HTTPClient {
 public:
  explicit ClientImpl(Settings s) : shared_(std::make_shared<Shared>(std::move(s))) {}

  Duration Timeout() const override { return shared_->settings.timeout; }

  void SetCheckRedirect(RedirectPolicy policy) override {
    MutexLock l(policyMu_);
    policy_ = std::move(policy);
  }

  fenwary::Result<ResponsePtr> Do(const Request& req) override {
    std::optional<Clock::time_point> deadline;
    if (shared_->settings.timeout.count() > 0) deadline = Clock::now() + shared_->settings.timeout;
    RedirectPolicy policy = req.CheckRedirect;
    if (!policy) {
      MutexLock l(policyMu_);
      policy = policy_;
    }
    if (!policy) policy = &DefaultCheckRedirect;

    const std::string op = req.Method;
    std::vector<Request> via;
    Request cur = req;
    for (;;) {
      auto sent = Send(op, cur, deadline);
      if (!sent.ok()) return sent.error();
      ResponsePtr resp = std::move(sent.value());
      if (!IsRedirect(resp->StatusCode)) return resp;
      const std::string loc = resp->Header.Get("Location");
      if (loc.empty()) return resp;
      auto next = ResolveReference(cur.URL, loc);
      if (!next.ok()) {
        resp->Body->Close();
        return TransportError(op, cur.URL,
                              strfmt::Format("failed to parse Location header %q: %v", loc, next.error()));
      }
      Request nreq;
      nreq.URL = next.value();
      nreq.Method = cur.Method;
      nreq.CheckRedirect = req.CheckRedirect;
      if (resp->StatusCode == 307 || resp->StatusCode == 308) {
        nreq.Body = cur.Body;
      } else if (cur.Method != "GET" && cur.Method != "HEAD") {
        nreq.Method = "GET";
      }
      const bool keepSensitive = KeepSensitiveHeaders(req.URL, nreq.URL);
      for (const auto [name, value] : req.Header) {
        if (!keepSensitive && (name == "Authorization" || name == "Www-Authenticate" || name == "Cookie" ||
                               name == "Cookie2")) {
          continue;
        }
        nreq.Header.Add(name, value);
      }
      via.push_back(std::move(cur));
      fenwary::Error stop = policy(nreq, via);
      DrainAndClose(*resp);
      if (stop) return TransportError(op, loc, stop.Text());
      cur = std::move(nreq);
    }
  }

 private:
  // One hop: a request and the head of its response.
  fenwary::Result<ResponsePtr> Send(const std::string& op, const Request& req,
                                    const std::optional<Clock::time_point>& deadline) {
    GlobalInit();
    auto url = ParseURL(req.URL);
    if (!url.ok()) return TransportError(op, req.URL, url.error().Text());
    if (url->Scheme != "http" && url->Scheme != "https") {
      return TransportError(op, req.URL, strfmt::Format("unsupported protocol scheme %q", url->Scheme));
    }
    if (url->Host.empty()) return TransportError(op, req.URL, "http: no Host in request URL");

    std::string proxy, proxyAuth;
    const Settings& s = shared_->settings;
    if (s.proxyMode == Settings::ProxyMode::kFixed) {
      proxy = s.fixedProxy;
      proxyAuth = s.fixedProxyAuth;
    } else if (s.proxyMode == Settings::ProxyMode::kEnvironment) {
      auto env = ProxyFromEnvironment(req.URL);
      if (!env.ok()) return TransportError(op, req.URL, env.error().Text());
      if (!env->empty()) {
        auto p = ParseURL(env.value());
        if (!p.ok()) return TransportError(op, req.URL, p.error().Text());
        // An explicit port: libcurl's default proxy port is not the scheme's.
        URLParts bare = *p;
        bare.Port = p->PortOrDefault().empty() ? "1080" : p->PortOrDefault();
        proxy = bare.Scheme + "://" + bare.HostPort();
        if (p->HasUser) proxyAuth = BasicAuth(p->User, p->Password);
      }
    }

    long timeoutMs = 0;
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return TransportError(op, req.URL, "timeout awaiting response headers");
      timeoutMs = static_cast<long>(left);
    }

    const std::string key = url->Scheme + "://" + url->HostPort() + "|" + proxy;
    auto t = std::make_unique<Transfer>(shared_, shared_->pool.Get(key));
    t->Start(req, url.value(), proxy, proxyAuth, timeoutMs);
    t->WaitForHead();
    if (!t->HeadDone()) {
      // Ended without a response head.
      const std::string cause =
          t->Result() == CURLE_OK ? std::string("EOF") : t->FailureCause();
      return TransportError(op, req.URL, cause);
    }
    auto resp = std::make_unique<Response>();
    t->FillResponse(*resp);
    resp->Request = req;
    resp->Body = std::make_unique<TransferBody>(std::move(t));
    return resp;
  }

  // Reads a little of a redirect's body so its connection can be reused.
  static void DrainAndClose(Response& r) {
    char buf[4096];
    size_t total = 0;
    while (total < sizeof buf) {
      auto n = r.Body->Read(buf, sizeof buf);
      if (!n.ok() || n.value() == 0) break;
      total += n.value();
    }
    r.Body->Close();
  }

  std::shared_ptr<Shared> shared_;
  Mutex policyMu_;
  RedirectPolicy policy_ GUARDED_BY(policyMu_);
};

HTTPClientPtr Build(const Config& config, bool tls, bool ignoreProxy) {
  GlobalInit();
  HTTPClientPtr plain = std::make_shared<ClientImpl>(MakeSettings(config, tls, ignoreProxy));
  auto traced = tracing::HTTPClient(config.TracingConfig, plain);
  if (!traced.ok() || traced.value() == nullptr) return plain;
  return traced.value();
}

}  // namespace

Error DefaultCheckRedirect(Request&, const std::vector<Request>& via) {
  if (via.size() >= 10) return Error::New("stopped after 10 redirects");
  return {};
}

HTTPClientPtr Basic(const Config& config, bool ignoreProxy) { return Build(config, false, ignoreProxy); }

HTTPClientPtr TLS(const Config& config, bool ignoreProxy) { return Build(config, true, ignoreProxy); }

}  // namespace fenwary::webclient::client
