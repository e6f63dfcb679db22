/*
 * Test HTTP servers on loopback, plus gzip and temporary-directory helpers. Impl owns the
 * listening socket, an accept thread and one thread per connection. Serve reads each request with
 * ReadRequest, logs it and wakes waiters, then answers through the handler and WriteReply, or
 * relays it with ServeProxy. Stop sets `stopping`, shuts down every registered socket, wakes every
 * Pause, and joins the accept thread before the connection threads. The request log, open sockets
 * and thread list share `mu`, and `cv` serves both Pause and WaitForRequests.
 */
#include "tests/support/http_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <list>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/runtime/text.h"

namespace fenwary::testsupport {

namespace {

using text::EqualFold;

// Falls back to "Status" when text::StatusText gives nothing for the code, so the status line
// never has an empty reason phrase.
std::string Reason(int status) {
  const std::string_view text = text::StatusText(status);
  return text.empty() ? "Status" : std::string(text);
}

// Ignored once per process so that a write to a peer that has gone returns an error instead of
// killing the test; TLS writes go through OpenSSL, not through send with MSG_NOSIGNAL.
void IgnoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { signal(SIGPIPE, SIG_IGN); });
}

// A connection, plain or TLS.
struct Conn {
  int fd = -1;
  SSL* ssl = nullptr;

  // Returns the byte count, 0 on a clean end (TLS close_notify or TCP EOF) and -1 on any other
  // failure; recv is retried on EINTR.
  ssize_t Read(char* buf, size_t n) {
    if (ssl != nullptr) {
      const int r = SSL_read(ssl, buf, static_cast<int>(n));
      return r > 0 ? r : (SSL_get_error(ssl, r) == SSL_ERROR_ZERO_RETURN ? 0 : -1);
    }
    for (;;) {
      const ssize_t r = ::recv(fd, buf, n, 0);
      if (r < 0 && errno == EINTR) continue;
      return r;
    }
  }

  // Loops because send and SSL_write may write only part of the data; any error or zero-byte write
  // gives false.
  bool WriteAll(std::string_view data) {
    while (!data.empty()) {
      ssize_t w;
      if (ssl != nullptr) {
        // SSL_write takes an int length, so each call is capped at 1 GiB and the rest goes on the
        // next pass.
        w = SSL_write(ssl, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 30)));
      } else {
        w = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
      }
      if (w <= 0) return false;
      data.remove_prefix(static_cast<size_t>(w));
    }
    return true;
  }
};

int ListenLoopback(uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free ephemeral port, which getsockname then reads back into
  // `port`.
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    ::close(fd);
    throw std::runtime_error("bind/listen failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// Tries each resolved address in turn and returns the first connected socket, or -1 when
// resolution or every connect fails.
int DialTCP(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(res);
  return fd;
}

// Splits "host:port" (port defaulting to `defPort`).
void SplitHostPort(std::string_view hp, std::string& host, std::string& port, const char* defPort) {
  // Bracketed IPv6: "[::1]:8443" gives host "::1" and port "8443", while "[::1]" gets `defPort`.
  if (!hp.empty() && hp.front() == '[') {
    const size_t close = hp.find(']');
    host.assign(hp.substr(1, close - 1));
    port = close + 1 < hp.size() && hp[close + 1] == ':' ? std::string(hp.substr(close + 2)) : defPort;
    return;
  }
  // Splits at the last colon: "origin:8080" gives host "origin" and port "8080"; with no colon the
  // whole text is the host.
  const size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) {
    host.assign(hp);
    port = defPort;
  } else {
    host.assign(hp.substr(0, colon));
    port.assign(hp.substr(colon + 1));
  }
}

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

}  // namespace

// ---------------------------------------------------------------------------

std::string HttpRequest::Header(std::string_view name) const {
  // A missing header and an empty value both give ""; HasHeader tells them apart.
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

bool HttpRequest::HasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return EqualFold(h.first, name); });
}

std::vector<std::string> HttpRequest::HeaderNames() const {
  std::vector<std::string> out;
  for (const auto& h : headers) out.push_back(h.first);
  return out;
}

std::string HttpRequest::Path() const {
  std::string_view t = target;
  if (const size_t scheme = t.find("://"); scheme != std::string_view::npos) {
    const size_t slash = t.find('/', scheme + 3);
    t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
  }
  return std::string(t.substr(0, t.find('?')));
}

HttpReply HttpReply::Text(int status, std::string body) {
  HttpReply r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", "text/plain");
  return r;
}

HttpReply HttpReply::Redirect(std::string location, int status) {
  HttpReply r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

// Serve answers such a reply by closing with SO_LINGER 0 before anything is written.
HttpReply HttpReply::Reset() {
  HttpReply r;
  r.reset = true;
  return r;
}

// Sends `chunk`-sized pieces with a pause between them but none after the last: total 10 and chunk
// 4 send 4, 4 and 2 with two pauses. Stops as soon as Write or Pause returns false.
HttpReply HttpReply::Slow(size_t total, size_t chunk, std::chrono::milliseconds interval, char fill) {
  HttpReply r;
  r.contentLength = static_cast<int64_t>(total);
  r.stream = [=](BodyWriter& w) {
    size_t sent = 0;
    const std::string block(chunk, fill);
    while (sent < total) {
      const size_t k = std::min(chunk, total - sent);
      if (!w.Write(std::string_view(block).substr(0, k))) return;
      sent += k;
      if (sent < total && !w.Pause(interval)) return;
    }
  };
  return r;
}

// The size is taken now, but the file is opened again when the body streams. If the size has
// changed, written differs from contentLength and WriteReply ends the connection.
HttpReply HttpReply::File(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return Text(404, "no such file");
  HttpReply r;
  r.contentLength = static_cast<int64_t>(size);
  r.headers.emplace_back("Content-Type", "application/octet-stream");
  r.stream = [path](BodyWriter& w) {
    std::ifstream in(path, std::ios::binary);
    std::string buf(1 << 20, '\0');
    // The final short read fails the stream but leaves gcount above zero, so the tail is still
    // sent.
    while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
      if (!w.Write(std::string_view(buf.data(), static_cast<size_t>(in.gcount())))) return;
    }
  };
  return r;
}

// Appends rather than replaces, and returns *this so calls can be chained.
HttpReply& HttpReply::Header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

// ---------------------------------------------------------------------------

TlsIdentity TlsIdentity::SelfSigned() {
  // P-256 key; version value 2 means X.509 v3. The serial comes from the current time, and
  // validity runs from an hour back to a day ahead to tolerate small clock skew.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), static_cast<long>(::time(nullptr)));
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                             -1, 0);
  // Issuer equals subject and the certificate is signed with its own key, which makes it
  // self-signed.
  X509_set_issuer_name(x, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  X509_add_ext(x, san, -1);
  X509_EXTENSION_free(san);
  X509_sign(x, key, EVP_sha256());

  // The BIO's memory is copied into a std::string before BIO_free, because BIO_get_mem_data only
  // points into the BIO's buffer.
  auto pem = [](auto write) {
    BIO* b = BIO_new(BIO_s_mem());
    write(b);
    char* data = nullptr;
    const long n = BIO_get_mem_data(b, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(b);
    return out;
  };
  TlsIdentity id;
  id.certPem = pem([&](BIO* b) { PEM_write_bio_X509(b, x); });
  id.keyPem = pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(x);
  EVP_PKEY_free(key);
  return id;
}

// ---------------------------------------------------------------------------

struct HttpServer::Impl {
  Handler handler;
  // Set only by ForwardProxy; Serve then hands the first request to ServeProxy instead of
  // `handler`.
  bool proxy = false;
  // Nonzero makes the proxy answer every request with this status instead of relaying.
  int rejectStatus = 0;
  // Null means plain HTTP; set, every connection begins with a TLS handshake.
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx;
  int listenFd = -1;
  uint16_t port = 0;
  std::thread acceptThread;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool stopping = false;               // guarded by mu
  std::vector<HttpRequest> log;        // guarded by mu
  size_t connections = 0;              // guarded by mu
  // Sockets still in use, so Stop can shut them down and unblock threads waiting in reads.
  std::set<int> openFds;               // guarded by mu
  std::list<std::thread> threads;      // guarded by mu

  // Callers set handler, ctx and proxy first, because the accept thread may serve a connection at
  // once.
  void Start() {
    IgnoreSigpipe();
    listenFd = ListenLoopback(port);
    acceptThread = std::thread([this] { AcceptLoop(); });
  }

  bool Stopping() const {
    std::lock_guard<std::mutex> l(mu);
    return stopping;
  }

  // Sleeps up to `d`; false when the server stops meanwhile.
  bool Pause(std::chrono::milliseconds d) const {
    std::unique_lock<std::mutex> l(mu);
    return !cv.wait_for(l, d, [&] { return stopping; });
  }

  // A second call returns at once. Shutting down the sockets under the lock makes blocked reads
  // return 0 so threads exit. The accept thread is joined before listenFd is closed and before the
  // thread list is taken, so no thread is added afterwards. The joins run outside the lock because
  // exiting threads call Forget, which takes `mu`.
  void Stop() {
    {
      std::lock_guard<std::mutex> l(mu);
      if (stopping) return;
      stopping = true;
      for (int fd : openFds) ::shutdown(fd, SHUT_RDWR);
    }
    cv.notify_all();
    if (acceptThread.joinable()) acceptThread.join();
    ::close(listenFd);
    std::list<std::thread> all;
    {
      std::lock_guard<std::mutex> l(mu);
      all.swap(threads);
    }
    for (auto& t : all) t.join();
  }

  void AcceptLoop() {
    while (!Stopping()) {
      pollfd p{listenFd, POLLIN, 0};
      // The 50 ms poll time-out bounds how long the loop takes to notice `stopping`.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard<std::mutex> l(mu);
      // Checked again under the lock: a connection accepted while Stop runs would otherwise get a
      // thread whose socket Stop never shut down.
      if (stopping) {
        ::close(fd);
        break;
      }
      ++connections;
      openFds.insert(fd);
      threads.emplace_back([this, fd] { Serve(fd); });
    }
  }

  void Forget(int fd) {
    std::lock_guard<std::mutex> l(mu);
    openFds.erase(fd);
  }

  // Reads one request head and body; false on EOF or a malformed request.
  static bool ReadRequest(Conn& c, std::string& buf, HttpRequest& req) {
    // Bytes past the head and body stay in `buf` for the next call, which keeps pipelined requests
    // intact. A head above 1 MiB without its blank line fails.
    size_t end;
    char tmp[16384];
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (buf.size() > (1 << 20)) return false;
      const ssize_t n = c.Read(tmp, sizeof tmp);
      if (n <= 0) return false;
      buf.append(tmp, static_cast<size_t>(n));
    }
    std::istringstream head(buf.substr(0, end));
    buf.erase(0, end + 4);
    std::string line;
    if (!std::getline(head, line)) return false;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream first(line);
    // The request line is split on whitespace, and missing parts stay empty.
    first >> req.method >> req.target >> req.version;
    while (std::getline(head, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const size_t colon = line.find(':');
      // Lines without a colon are skipped; values are trimmed of spaces and tabs at both ends.
      if (colon == std::string::npos) continue;
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
      req.headers.emplace_back(line.substr(0, colon), value);
    }
    const std::string cl = req.Header("Content-Length");
    // The body length comes only from Content-Length, and no header means no body.
    const size_t want = cl.empty() ? 0 : std::stoul(cl);
    while (buf.size() < want) {
      const ssize_t n = c.Read(tmp, sizeof tmp);
      if (n <= 0) return false;
      buf.append(tmp, static_cast<size_t>(n));
    }
    req.body = buf.substr(0, want);
    buf.erase(0, want);
    return true;
  }

  // A failed TLS handshake skips the loop but still runs the cleanup. Each request is logged
  // before the handler runs, so WaitForRequests sees it even when the reply is delayed. The proxy
  // serves one request per connection.
  void Serve(int fd) {
    Conn c;
    c.fd = fd;
    bool ok = true;
    if (ctx) {
      c.ssl = SSL_new(ctx.get());
      SSL_set_fd(c.ssl, fd);
      ok = SSL_accept(c.ssl) == 1;
    }
    std::string buf;
    while (ok && !Stopping()) {
      HttpRequest req;
      if (!ReadRequest(c, buf, req)) break;
      {
        std::lock_guard<std::mutex> l(mu);
        log.push_back(req);
      }
      cv.notify_all();
      if (proxy) {
        ServeProxy(c, req);
        break;
      }
      HttpReply reply;
      try {
        reply = handler(req);
      } catch (const std::exception& e) {
        // A handler exception becomes a 500 reply carrying its message, and the connection stays
        // usable.
        reply = HttpReply::Text(500, e.what());
      }
      if (reply.reset) {
        // Linger on with time 0 makes close send a reset instead of a normal FIN.
        linger lg{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        break;
      }
      // A delay cut short by Stop ends the connection without a reply.
      if (reply.delay.count() > 0 && !Pause(reply.delay)) break;
      if (!WriteReply(c, req, reply)) break;
    }
    if (c.ssl != nullptr) SSL_free(c.ssl);
    // Removed from openFds before close, so Stop cannot shut down a later socket that reuses this
    // number.
    Forget(fd);
    ::close(fd);
  }

  // Writes the reply; false when the connection must close.
  bool WriteReply(Conn& c, const HttpRequest& req, const HttpReply& reply) {
    // Returns true only when the connection may serve another request. Content-Length is added
    // unless a header already has one, the body is chunked, or the status is 204 or 304; for HEAD
    // the length is announced but no body follows.
    bool close = reply.closeConnection || EqualFold(req.Header("Connection"), "close");
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                       (reply.reason.empty() ? Reason(reply.status) : reply.reason) + "\r\n";
    bool hasLength = false;
    for (const auto& [k, v] : reply.headers) {
      head += k + ": " + v + "\r\n";
      if (EqualFold(k, "Content-Length")) hasLength = true;
    }
    const bool bodyless = req.method == "HEAD" || reply.status == 204 || reply.status == 304;
    const bool chunked = reply.stream && reply.contentLength < 0 && !bodyless;
    if (!hasLength && !chunked && reply.status != 204 && reply.status != 304) {
      const int64_t len = reply.stream ? reply.contentLength : static_cast<int64_t>(reply.body.size());
      head += "Content-Length: " + std::to_string(len) + "\r\n";
    }
    if (chunked) head += "Transfer-Encoding: chunked\r\n";
    if (close) head += "Connection: close\r\n";
    head += "\r\n";
    if (!c.WriteAll(head)) return false;
    if (bodyless) return !close;
    if (!reply.stream) return c.WriteAll(reply.body) && !close;

    // Adapts the stream to the connection. Once a write fails or the server stops, `alive` is
    // false and every later Write returns false. An empty chunk is skipped because a zero-size
    // chunk would end a chunked body.
    struct Writer final : BodyWriter {
      Impl* impl;
      Conn* c;
      bool chunked;
      int64_t written = 0;
      bool alive = true;
      bool Write(std::string_view chunk) override {
        if (!alive || impl->Stopping()) return alive = false;
        if (chunk.empty()) return true;
        if (chunked) {
          char size[32];
          // Chunk framing is the size in hex, CRLF, the data, then CRLF; 26 bytes start with
          // "1a\r\n".
          std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
          alive = c->WriteAll(size) && c->WriteAll(chunk) && c->WriteAll("\r\n");
        } else {
          alive = c->WriteAll(chunk);
        }
        written += static_cast<int64_t>(chunk.size());
        return alive;
      }
      bool Pause(std::chrono::milliseconds d) override { return impl->Pause(d); }
    } w;
    w.impl = this;
    w.c = &c;
    w.chunked = chunked;
    reply.stream(w);
    if (!w.alive) return false;
    // The zero-size chunk ends the chunked body.
    if (chunked) return c.WriteAll("0\r\n\r\n") && !close;
    // A body shorter than announced ends the connection (a truncated reply).
    if (w.written != reply.contentLength && reply.resetWhenCut) {
      linger lg{1, 0};
      ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    }
    // A length mismatch also closes the connection, since the client can no longer find where the
    // next reply starts.
    return w.written == reply.contentLength && !close;
  }

  void ServeProxy(Conn& c, const HttpRequest& req) {
    if (rejectStatus != 0) {
      HttpReply r = HttpReply::Text(rejectStatus, "rejected by proxy");
      if (rejectStatus == 407) r.Header("Proxy-Authenticate", "Basic realm=\"proxy\"");
      r.closeConnection = true;
      WriteReply(c, req, r);
      return;
    }
    std::string host, port;
    std::string path = "/";
    if (req.method == "CONNECT") {
      SplitHostPort(req.target, host, port, "443");
    } else {
      const size_t scheme = req.target.find("://");
      if (scheme == std::string::npos) {
        WriteReply(c, req, HttpReply::Text(400, "absolute URL required"));
        return;
      }
      const size_t slash = req.target.find('/', scheme + 3);
      // When there is no slash, the npos-based length reaches past the end, and substr then takes
      // the rest of the target.
      SplitHostPort(std::string_view(req.target).substr(scheme + 3, slash - scheme - 3), host, port, "80");
      if (slash != std::string::npos) path = req.target.substr(slash);
    }
    const int up = DialTCP(host, port);
    if (up < 0) {
      HttpReply r = HttpReply::Text(502, "upstream unreachable");
      r.closeConnection = true;
      WriteReply(c, req, r);
      return;
    }
    {
      std::lock_guard<std::mutex> l(mu);
      // Registered so Stop's shutdown also unblocks the relay on the upstream side.
      openFds.insert(up);
    }
    Conn upstream;
    upstream.fd = up;
    bool ok = true;
    // For CONNECT, only the 200 line is sent and the tunnelled bytes (often TLS) are relayed
    // unread. Other requests are rewritten to origin form, without proxy hop headers and with
    // Connection: close, so the origin ends after one response and ends the relay too.
    if (req.method == "CONNECT") {
      ok = c.WriteAll("HTTP/1.1 200 Connection established\r\n\r\n");
    } else {
      std::string out = req.method + " " + path + " HTTP/1.1\r\n";
      for (const auto& [k, v] : req.headers) {
        if (EqualFold(k, "Proxy-Authorization") || EqualFold(k, "Proxy-Connection") || EqualFold(k, "Connection")) {
          continue;
        }
        out += k + ": " + v + "\r\n";
      }
      out += "Connection: close\r\n\r\n" + req.body;
      ok = upstream.WriteAll(out);
    }
    // Relay both ways until either side ends.
    char tmp[65536];
    // Polls in 50 ms steps to notice Stop. A read of 0 or less, or a failed write, on either side
    // ends the relay both ways.
    while (ok && !Stopping()) {
      pollfd p[2] = {{c.fd, POLLIN, 0}, {up, POLLIN, 0}};
      const int n = ::poll(p, 2, 50);
      if (n < 0) break;
      if (n == 0) continue;
      if (p[0].revents != 0) {
        const ssize_t r = c.Read(tmp, sizeof tmp);
        if (r <= 0 || !upstream.WriteAll(std::string_view(tmp, static_cast<size_t>(r)))) break;
      }
      if (p[1].revents != 0) {
        const ssize_t r = upstream.Read(tmp, sizeof tmp);
        if (r <= 0 || !c.WriteAll(std::string_view(tmp, static_cast<size_t>(r)))) break;
      }
    }
    {
      std::lock_guard<std::mutex> l(mu);
      openFds.erase(up);
    }
    ::close(up);
  }

  // Returns a copy taken under the lock, so callers may read it while connections keep logging.
  std::vector<HttpRequest> Requests() const {
    std::lock_guard<std::mutex> l(mu);
    return log;
  }
};

namespace {

// Parses the PEM text back into objects; the context keeps its own references, so the local ones
// are freed afterwards. Throws when either part fails to parse or the context refuses it.
std::unique_ptr<SSL_CTX, SslCtxFree> MakeServerCtx(const TlsIdentity& id) {
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_server_method()));
  BIO* cb = BIO_new_mem_buf(id.certPem.data(), static_cast<int>(id.certPem.size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(id.keyPem.data(), static_cast<int>(id.keyPem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  if (cert == nullptr || key == nullptr || SSL_CTX_use_certificate(ctx.get(), cert) != 1 ||
      SSL_CTX_use_PrivateKey(ctx.get(), key) != 1) {
    throw std::runtime_error("TLS identity not usable");
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  return ctx;
}

}  // namespace

HttpServer::HttpServer(Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->Start();
}

// The TLS context is set before Start, so the first connection already gets a handshake.
HttpServer::HttpServer(Handler handler, TlsIdentity identity) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->ctx = MakeServerCtx(identity);
  impl_->Start();
}

// Stop returns at once when already called, so an explicit earlier Stop is fine.
HttpServer::~HttpServer() { Stop(); }

uint16_t HttpServer::Port() const { return impl_->port; }

// `path` is appended verbatim after the port.
std::string HttpServer::URL(std::string_view path) const {
  return std::string(impl_->ctx ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port) +
         std::string(path);
}

std::vector<HttpRequest> HttpServer::Requests() const { return impl_->Requests(); }

size_t HttpServer::RequestCount() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->log.size();
}

// Compares Path(), so queries are ignored and absolute-form targets count: "/a?x" counts for "/a".
size_t HttpServer::CountPath(std::string_view path) const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return static_cast<size_t>(
      std::count_if(impl_->log.begin(), impl_->log.end(), [&](const HttpRequest& r) { return r.Path() == path; }));
}

size_t HttpServer::ConnectionCount() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->connections;
}

// Returns true at once when enough requests are already logged; otherwise it wakes on each notify
// from Serve.
bool HttpServer::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> l(impl_->mu);
  return impl_->cv.wait_for(l, timeout, [&] { return impl_->log.size() >= n; });
}

void HttpServer::Stop() { impl_->Stop(); }

// No handler and no TLS context, so the proxy itself speaks plain HTTP.
ForwardProxy::ForwardProxy(int rejectStatus) : impl_(std::make_unique<HttpServer::Impl>()) {
  impl_->proxy = true;
  impl_->rejectStatus = rejectStatus;
  impl_->Start();
}

ForwardProxy::~ForwardProxy() { Stop(); }

uint16_t ForwardProxy::Port() const { return impl_->port; }

std::string ForwardProxy::URL() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

std::vector<HttpRequest> ForwardProxy::Requests() const { return impl_->Requests(); }

size_t ForwardProxy::RequestCount() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->log.size();
}

void ForwardProxy::Stop() { impl_->Stop(); }

// ---------------------------------------------------------------------------

std::string Gzip(std::string_view data) {
  z_stream zs{};
  // windowBits 15 + 16 selects the gzip wrapper instead of zlib's.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  // deflateBound plus slack lets the single Z_FINISH call finish the stream, and the string is
  // then cut to total_out.
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "gwtest-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in `tmpl` in place and creates the directory.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing.
  std::filesystem::remove_all(path_, ec);
}

std::vector<std::string> TempDir::List() const {
  std::vector<std::string> out;
  std::error_code ec;
  // An unreadable directory yields an empty list; the sort keeps comparisons stable.
  for (const auto& e : std::filesystem::directory_iterator(path_, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::string TempDir::Read(std::string_view name) const {
  std::ifstream in(path_ + "/" + std::string(name), std::ios::binary);
  std::ostringstream ss;
  // A missing file reads as an empty string.
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace fenwary::testsupport
