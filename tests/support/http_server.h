// In-test HTTP/1.1 servers on 127.0.0.1: a plain or TLS origin server driven
// by a handler callback, and a forward proxy.
//
// Each server listens on an ephemeral port, serves every connection on its
// own thread (keep-alive, one request at a time), logs every request it
// reads, and stops within a bounded time on Stop() or destruction: pending
// delays and streamed bodies end as soon as the server stops.
//
// Typical use:
//   testsupport::HttpServer srv([](const testsupport::HttpRequest& r) {
//     if (r.Path() == "/old") return testsupport::HttpReply::Redirect("/new");
//     return testsupport::HttpReply::Text(200, "hello");
//   });
//   fetch(srv.URL("/old"));
//   EXPECT_EQ(srv.CountPath("/new"), 1u);
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fenwary::testsupport {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  std::string target;  // as sent: origin form "/a?b" or absolute form for proxies
  std::string version;
  HeaderList headers;  // names as sent
  std::string body;

  // First value of `name` (case-insensitive), or "".
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // Header names exactly as they were sent.
  std::vector<std::string> HeaderNames() const;
  // The target's path without its query (also for absolute-form targets).
  std::string Path() const;
};

// The sink of a streamed body.
class BodyWriter {
 public:
  virtual ~BodyWriter() = default;
  // Sends a chunk; false once the client is gone or the server stops.
  virtual bool Write(std::string_view chunk) = 0;
  // Waits up to `d` (ends early when the server stops); false when stopping.
  virtual bool Pause(std::chrono::milliseconds d) = 0;
};

struct HttpReply {
  int status = 200;
  std::string reason;  // default: the standard reason phrase
  HeaderList headers;
  std::string body;
  // Streamed body, used instead of `body` when set. Sent with
  // `contentLength` when >= 0, otherwise chunked.
  std::function<void(BodyWriter&)> stream;
  int64_t contentLength = -1;
  // Waited (interruptibly) before the head is written.
  std::chrono::milliseconds delay{0};
  bool closeConnection = false;  // close after this reply
  // A streamed body that ends short of `contentLength` resets the
  // connection instead of closing it.
  bool resetWhenCut = false;
  bool reset = false;            // no reply: reset the connection

  static HttpReply Text(int status, std::string body);
  static HttpReply Redirect(std::string location, int status = 302);
  static HttpReply Reset();
  // `total` bytes of `fill`, `chunk` bytes every `interval`.
  static HttpReply Slow(size_t total, size_t chunk, std::chrono::milliseconds interval, char fill = 'x');
  // The content of the file at `path`, streamed with its length; 404 when
  // it cannot be opened.
  static HttpReply File(const std::string& path);
  HttpReply& Header(std::string name, std::string value);
};

// Called on the connection's thread: several calls may run at once.
using Handler = std::function<HttpReply(const HttpRequest&)>;

// A self-signed certificate for 127.0.0.1 and localhost, made at run time.
struct TlsIdentity {
  std::string certPem;
  std::string keyPem;
  static TlsIdentity SelfSigned();
};

class HttpServer {
 public:
  explicit HttpServer(Handler handler);
  // Serves HTTPS with `identity`.
  HttpServer(Handler handler, TlsIdentity identity);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  uint16_t Port() const;
  // "http://127.0.0.1:<port>" (or https) followed by `path`.
  std::string URL(std::string_view path = "/") const;

  std::vector<HttpRequest> Requests() const;
  size_t RequestCount() const;
  size_t CountPath(std::string_view path) const;
  // TCP connections accepted so far.
  size_t ConnectionCount() const;
  // Waits until at least `n` requests were read; false on time-out.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;
  void Stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A forward proxy: absolute-form requests are relayed to their origin (one
// request per connection) and CONNECT requests are tunnelled. Every request
// it reads is logged, Proxy-Authorization included. With `rejectStatus` set,
// it answers every request with that status instead.
class ForwardProxy {
 public:
  explicit ForwardProxy(int rejectStatus = 0);
  ~ForwardProxy();
  ForwardProxy(const ForwardProxy&) = delete;
  ForwardProxy& operator=(const ForwardProxy&) = delete;

  uint16_t Port() const;
  std::string URL() const;  // "http://127.0.0.1:<port>"
  std::vector<HttpRequest> Requests() const;
  size_t RequestCount() const;
  void Stop();

 private:
  std::unique_ptr<HttpServer::Impl> impl_;
};

// gzip-coded `data` (RFC 1952).
std::string Gzip(std::string_view data);

// A fresh temporary directory removed (with its content) on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Names of the entries directly inside, sorted.
  std::vector<std::string> List() const;
  std::string Read(std::string_view name) const;

 private:
  std::string path_;
};

}  // namespace fenwary::testsupport
