#include "src/server/server_core.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <semaphore>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/runtime/env.h"
#include "common/runtime/byte_words.h"
#include "common/runtime/crash.h"
#include "common/runtime/strfmt.h"
#include "common/runtime/thread_annotations.h"
#include "src/app/app.h"
#include "src/server/content_sniffer.h"
#include "src/server/listener_handoff.h"

namespace fenwary::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
// Every object is bound to one network thread's context: no type-erased
// executor on the per-request path.
using Executor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<tcp, Executor>;
using Acceptor = asio::basic_socket_acceptor<tcp, Executor>;
using Timer = asio::basic_waitable_timer<std::chrono::steady_clock,
                                         asio::wait_traits<std::chrono::steady_clock>, Executor>;

namespace {

const std::string& kTx = app::ServiceName;
// Longest a closing connection reads what the client still sends, so the
// reply is not lost to a reset.
constexpr auto kLingerTime = std::chrono::seconds(1);
// Bytes one sendfile turn may move before yielding to other connections.
constexpr int64_t kFileTurnBytes = 8 << 20;
// Most one read of a request head asks for.
constexpr size_t kReadAhead = 64 * 1024;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Network threads get EPIPE instead of SIGPIPE: sendfile(2) has no
// MSG_NOSIGNAL, and the process-wide disposition is not ours to change.
void BlockSigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Runs blocking handler work off the network threads. A thread is added
// whenever a job finds none idle, up to `max`; threads stay until Join.
// An idle thread sleeps on a wake-up of its own and is handed its job
// directly, so a post wakes exactly one thread, which then needs no lock
// to start; the most recently idle thread goes first, while it is warm.
class WorkerPool {
 public:
  explicit WorkerPool(int maxThreads) : max_(std::max(1, maxThreads)) {}

  void Post(std::function<void()> job) {
    Worker* wake = nullptr;
    {
      MutexLock l(mu_);
      if (!idle_.empty()) {
        wake = idle_.back();
        idle_.pop_back();
        wake->job = std::move(job);
      } else {
        jobs_.push_back(std::move(job));
        if (static_cast<int>(workers_.size()) < max_) {
          auto w = std::make_unique<Worker>();
          Worker* self = w.get();
          w->thread = std::thread([this, self] { run(*self); });
          workers_.push_back(std::move(w));
        }
      }
    }
    if (wake != nullptr) wake->wake.release();
  }

  // Runs what is queued, then ends and joins every thread.
  void Join() {
    std::vector<std::unique_ptr<Worker>> ws;
    std::vector<Worker*> idle;
    {
      MutexLock l(mu_);
      stop_ = true;
      ws.swap(workers_);
      idle.swap(idle_);
    }
    for (Worker* w : idle) w->wake.release();
    for (auto& w : ws) w->thread.join();
  }

 private:
  struct Worker {
    std::thread thread;
    std::binary_semaphore wake{0};
    std::function<void()> job;  // handed over by Post with `wake`
  };

  void run(Worker& self) EXCLUDES(mu_) {
    for (;;) {
      if (self.job) {
        self.job();
        self.job = nullptr;
      }
      {
        MutexLock l(mu_);
        if (!jobs_.empty()) {
          self.job = std::move(jobs_.front());
          jobs_.pop_front();
          continue;
        }
        if (stop_) return;
        idle_.push_back(&self);
      }
      self.wake.acquire();
    }
  }

  const int max_;
  Mutex mu_;
  std::deque<std::function<void()>> jobs_ GUARDED_BY(mu_);
  std::vector<std::unique_ptr<Worker>> workers_ GUARDED_BY(mu_);
  std::vector<Worker*> idle_ GUARDED_BY(mu_);  // waiting for a job
  bool stop_ GUARDED_BY(mu_) = false;
};

const std::string& DateHeader() {
  thread_local time_t cachedAt = 0;
  thread_local std::string cached;
  const time_t now = ::time(nullptr);
  if (now != cachedAt) {
    struct tm tm;
    gmtime_r(&now, &tm);
    static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                  tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    cached = buf;
    cachedAt = now;
  }
  return cached;
}

// True when `v` holds a CR, LF or NUL byte; eight bytes are tested at a time.
bool HasLineBreakOrNul(std::string_view v) {
  using namespace bytewords;
  size_t i = 0;
  for (; i + 8 <= v.size(); i += 8) {
    const uint64_t x = Load(v.data() + i);
    if ((ZeroBytes(x) | BytesEqual(x, '\r') | BytesEqual(x, '\n')) != 0) return true;
  }
  for (; i < v.size(); ++i) {
    if (v[i] == '\r' || v[i] == '\n' || v[i] == '\0') return true;
  }
  return false;
}

std::string FormatEndpoint(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

bool NameIs(std::string_view name, std::string_view want) {
  return name.size() == want.size() && EqualFold(name, want);
}

// Writes a head at the start of a buffer that only grows, so a reused one
// is not filled again for each head. Room is made once per line; the
// pieces of the line are then one copy each, with no check of their own.
class HeadWriter {
 public:
  explicit HeadWriter(std::string& buf) : buf_(buf) {}
  // Room for `n` more bytes.
  void Reserve(size_t n) {
    if (buf_.size() - at_ < n) buf_.resize(std::max(2 * buf_.size(), at_ + n));
  }
  void Put(std::string_view v) {
    std::memcpy(buf_.data() + at_, v.data(), v.size());
    at_ += v.size();
  }
  void Put(char c) { buf_[at_++] = c; }
  // At most 20 bytes.
  void PutNumber(int64_t v) {
    char* const p = buf_.data() + at_;
    at_ += static_cast<size_t>(std::to_chars(p, p + 20, v).ptr - p);
  }
  // Header values never carry a line break onto the wire.
  void PutFieldValue(std::string_view v) {
    const size_t from = at_;
    Put(v);
    if (!HasLineBreakOrNul(v)) return;
    for (size_t i = from; i < at_; ++i) {
      if (buf_[i] == '\r' || buf_[i] == '\n' || buf_[i] == '\0') buf_[i] = ' ';
    }
  }
  size_t size() const { return at_; }

 private:
  std::string& buf_;
  size_t at_ = 0;
};

// The response head as written on the wire, for a request of HTTP/1.`minor`,
// at the start of `buf`; returns its length. A handler's "Connection:
// close" is not written as it stands but sets `close`, which ends the head
// with the server's own line.
size_t SerializeHead(std::string& buf, const ResponseWriter& w, int minor, bool& close,
                     bool http10KeepAlive) {
  const int status = w.Status();
  const std::string_view reason = StatusText(status);
  HeadWriter h(buf);
  // The status line, with the number twice at most.
  h.Reserve(64 + reason.size());
  h.Put(minor >= 1 ? std::string_view("HTTP/1.1 ") : std::string_view("HTTP/1.0 "));
  h.PutNumber(status);
  h.Put(' ');
  if (reason.empty()) {
    h.Put("status code ");
    h.PutNumber(status);
  } else {
    h.Put(reason);
  }
  h.Put("\r\n");
  // The handler's fields, noting the ones the server would otherwise add;
  // the first "Connection" decides whether they all go.
  bool hasDate = false, hasLength = false, hasType = false, seenConnection = false,
       dropConnection = false;
  for (const auto [name, value] : w.Headers()) {
    switch (name.size()) {
      case 4:
        hasDate = hasDate || NameIs(name, "Date");
        break;
      case 10:
        if (NameIs(name, "Connection")) {
          if (!seenConnection) {
            seenConnection = true;
            dropConnection = EqualFold(value, "close");
            close = close || dropConnection;
          }
          if (dropConnection) continue;
        }
        break;
      case 12:
        hasType = hasType || NameIs(name, "Content-Type");
        break;
      case 14:
        hasLength = hasLength || NameIs(name, "Content-Length");
        break;
    }
    h.Reserve(name.size() + value.size() + 4);
    h.Put(name);
    h.Put(": ");
    h.PutFieldValue(value);
    h.Put("\r\n");
  }
  const bool bodyAllowed = status >= 200 && status != 204 && status != 304;
  const bool addType = bodyAllowed && !w.Body().empty() && !hasType;
  const std::string sniffed = addType ? DetectContentType(w.Body()) : std::string();
  const std::string& date = DateHeader();
  // The server's own lines, each within 64 bytes besides the date and type.
  h.Reserve(4 * 64 + date.size() + sniffed.size());
  if (!hasDate) {
    h.Put("Date: ");
    h.Put(date);
    h.Put("\r\n");
  }
  if (bodyAllowed && !w.HasFile() && !hasLength) {
    h.Put("Content-Length: ");
    h.PutNumber(static_cast<int64_t>(w.Body().size()));
    h.Put("\r\n");
  }
  if (addType) {
    h.Put("Content-Type: ");
    h.Put(sniffed);
    h.Put("\r\n");
  }
  if (close) {
    h.Put("Connection: close\r\n");
  } else if (http10KeepAlive) {
    h.Put("Connection: keep-alive\r\n");
  }
  h.Put("\r\n");
  return h.size();
}

// Parses a request head straight into the connection's Request, which
// keeps its storage from one request to the next: no field container is
// built and dropped per request. A body is consumed and dropped; the server
// reads one only to drain it.
class RequestParser final : public http::basic_parser<true> {
 public:
  explicit RequestParser(Request& req) : req_(req) {}
  int version() const { return version_; }
  // A "Transfer-Encoding" whose last coding is not chunked leaves the body's
  // end unknown: the parser then reads no body, where another hop may.
  bool unframed() const { return transferEncoding_ && !chunked(); }

 private:
  void on_request_impl(http::verb, beast::string_view method, beast::string_view target,
                       int version, beast::error_code&) override {
    req_.Method.assign(method.data(), method.size());
    req_.Target.assign(target.data(), target.size());
    version_ = version;
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(http::field f, beast::string_view name, beast::string_view value,
                     beast::error_code&) override {
    transferEncoding_ = transferEncoding_ || f == http::field::transfer_encoding;
    req_.Headers.Add(std::string_view(name.data(), name.size()),
                     std::string_view(value.data(), value.size()));
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  size_t on_body_impl(beast::string_view body, beast::error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code&) override {
    return body.size();
  }
  void on_finish_impl(beast::error_code&) override {}

  Request& req_;
  int version_ = 11;
  bool transferEncoding_ = false;
};

}  // namespace

class Session;

struct ServerCore::Impl {
  Impl(ServerSettings s, Handler h, std::function<bool(const Request&)> b, logger::LogPtr l,
       std::shared_ptr<ListenerHandoff> ho)
      : settings(std::move(s)),
        handler(std::move(h)),
        mayBlock(std::move(b)),
        log(std::move(l)),
        handoff(std::move(ho)),
        iocs(MakeContexts(settings.ioThreads)),
        workers(settings.maxWorkers),
        acceptor(std::in_place, iocs[0]->get_executor()),
        retryTimer(std::in_place, iocs[0]->get_executor()),
        sweepTimer(std::in_place, iocs[0]->get_executor()) {
    for (auto& c : iocs) {
      work.push_back(asio::make_work_guard(*c));
      ioThreads.emplace_back([c = c.get()] {
        BlockSigpipe();
        c->run();
      });
    }
  }

  // One single-threaded context per network thread. The acceptor hands
  // connections to them in turn and each stays on its thread, so its
  // handlers never wait for a lock another thread holds, nor hop threads.
  static std::vector<std::unique_ptr<asio::io_context>> MakeContexts(int n) {
    std::vector<std::unique_ptr<asio::io_context>> out;
    for (int i = 0; i < std::max(1, n); ++i) out.push_back(std::make_unique<asio::io_context>(1));
    return out;
  }
  // The executor of the listening side: acceptor, retry and sweep timers.
  Executor home() { return iocs[0]->get_executor(); }

  void doAccept();
  // Closes connections past their time limit, then waits for the next pass.
  void sweep();
  void closeAcceptor() {
    {
      MutexLock l(mu);
      beast::error_code ec;
      if (handoff && acceptor->is_open()) {
        // The socket stays open for the next server; an accept pending on
        // it ends here, those queued in its backlog wait for that server.
        const int fd = acceptor->release(ec);
        if (!ec) handoff->Leave(listenHost, listenPort, fd);
      }
      acceptor->close(ec);
      retryTimer->cancel();
    }
    // Accepts that completed before the socket went are queued ahead of
    // this: once it runs, each connection accepted has its session.
    asio::post(home(), [this] {
      {
        MutexLock l(mu);
        listenerClosed = true;
      }
      cv.notify_all();
    });
  }
  // Registers a new session.
  void add(uint64_t& id, const std::shared_ptr<Session>& s);
  // Listens on the socket handed over for host:port; false when there is
  // none or it cannot be used.
  bool takeOver(const std::string& host, int64_t wantPort) REQUIRES(mu);
  void remove(uint64_t id);
  std::vector<std::shared_ptr<Session>> snapshot();

  ServerSettings settings;
  Handler handler;
  std::function<bool(const Request&)> mayBlock;
  logger::LogPtr log;
  const std::shared_ptr<ListenerHandoff> handoff;  // may be null
  std::vector<std::unique_ptr<asio::io_context>> iocs;
  std::vector<asio::executor_work_guard<Executor>> work;
  std::vector<std::thread> ioThreads;
  WorkerPool workers;
  std::optional<Acceptor> acceptor;  // used on home(), or under mu before Serve
  std::optional<Timer> retryTimer;   // used on home()
  std::optional<Timer> sweepTimer;   // used on home()
  size_t nextContext = 0;            // round-robin over iocs; used on home()
  std::atomic<bool> keepAlive{true};
  std::atomic<int> port{0};

  Mutex mu;
  std::condition_variable cv;
  bool closed GUARDED_BY(mu) = false;
  // The listening socket is closed: its port may be bound again.
  bool listenerClosed GUARDED_BY(mu) = false;
  std::unordered_map<uint64_t, std::weak_ptr<Session>> sessions GUARDED_BY(mu);
  uint64_t nextId GUARDED_BY(mu) = 1;
  // The address Listen was asked for, under which the socket is handed over.
  std::string listenHost GUARDED_BY(mu);
  int64_t listenPort GUARDED_BY(mu) = 0;
};

// One connection. Every member is used on the connection's network thread, except
// `req_` and `resp_` while the handler runs on the worker pool (the thread
// leaves them alone until the handler posts back).
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(ServerCore::Impl& core, Socket socket, std::string remote)
      : core_(core),
        socket_(std::move(socket)),
        buffer_(core.settings.maxHeaderBytes + 16 * 1024),
        remote_(std::move(remote)) {}

  ~Session() { core_.remove(id_); }

  uint64_t& id() { return id_; }
  Executor executor() { return socket_.get_executor(); }

  void Start() {
    beast::error_code ec;
    socket_.set_option(tcp::no_delay(true), ec);
    socket_.native_non_blocking(true, ec);
    if (ec) return close();
    // Set once: they hold for every request of the connection.
    req_.RemoteAddr = remote_;
    resp_.SetDeferrer([this]() -> DeferredReplyPtr { return std::make_shared<Reply>(shared_from_this()); });
    // The first request must arrive within the read time-out from accept.
    arm(core_.settings.readTimeout);
    waitRequest(false);
  }

  // The three below run on the connection's network thread.
  // Only a wait between two requests counts as idle: a new connection's
  // first request may be on its way, and gets its answer (within the read
  // time-out).
  void CloseIfIdle() {
    if (idle_ && rearmOnBytes_) close();
  }
  void ForceClose() { close(); }
  // The limit may have moved since the sweeper saw it expired.
  void CloseIfExpired() {
    if (Expired(NowNs())) close();
  }

  // Any thread (the sweeper).
  bool Expired(int64_t nowNs) const {
    const int64_t d = deadlineNs_.load();
    return d != 0 && d <= nowNs;
  }

 private:
  // The connection's current time limit, enforced by the server's sweeper
  // (Impl::sweep): a plain store, so the per-request phases cost no timer
  // operations.
  void arm(std::chrono::nanoseconds d) { deadlineNs_.store(NowNs() + d.count()); }
  void disarm() { deadlineNs_.store(0); }

  void close() {
    disarm();
    beast::error_code ec;
    socket_.close(ec);
  }

  void onRequestBytes() {
    if (!idle_) return;
    idle_ = false;
    if (rearmOnBytes_) arm(core_.settings.readTimeout);
  }

  // Reads the next request; the read time-out already runs (first request,
  // `rearm` false) or starts with its first bytes, so a slow client gets no
  // more than that for its request after a keep-alive wait.
  void waitRequest(bool rearm) {
    idle_ = true;
    rearmOnBytes_ = rearm;
    if (buffer_.size() > 0) onRequestBytes();
    readHeader();
  }

  void readHeader() {
    req_.Headers.clear();
    parser_.emplace(req_);
    parser_->header_limit(static_cast<std::uint32_t>(core_.settings.maxHeaderBytes));
    // Bodies are drained or refused by size here, not by the parser. (An
    // empty limit is mis-compared by this Beast version: set the maximum.)
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    parseHeader();
  }

  // Parses what the buffer holds (a pipelined request needs no read), else
  // reads more. The parser takes a head only once it is whole.
  void parseHeader() {
    if (buffer_.size() > 0) {
      beast::error_code ec;
      buffer_.consume(parser_->put(buffer_.data(), ec));
      if (ec != http::error::need_more) return onHeader(ec);
    }
    const size_t room = beast::read_size(buffer_, kReadAhead);
    if (room == 0) return onHeader(http::error::buffer_overflow);
    socket_.async_read_some(buffer_.prepare(room),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              self->onHeaderBytes(ec, n);
                            });
  }

  void onHeaderBytes(beast::error_code ec, size_t n) {
    buffer_.commit(n);
    if (n > 0) onRequestBytes();
    if (ec == asio::error::eof) {
      if (!parser_->got_some()) return onHeader(http::error::end_of_stream);
      ec = {};
      parser_->put_eof(ec);
      return onHeader(ec ? ec : http::error::partial_message);
    }
    if (ec) return onHeader(ec);
    parseHeader();
  }

  void onHeader(beast::error_code ec) {
    idle_ = false;
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      return writeCanned(431, "Request Header Fields Too Large");
    }
    if (ec) {
      const bool malformed = ec.category() == beast::error_code(http::error::bad_target).category() &&
                             ec != http::error::end_of_stream && ec != http::error::partial_message;
      // Otherwise closed by the peer, timed out or a socket error: nothing
      // to answer.
      return malformed ? writeCanned(400, "Bad Request") : close();
    }

    if (parser_->unframed() || !ParseTarget(req_.Target, req_.Path, req_.RawQuery)) {
      return writeCanned(400, "Bad Request");
    }
    minor_ = parser_->version() % 10;
    http10KeepAlive_ = parser_->version() < 11 && parser_->keep_alive();

    closing_ = !parser_->keep_alive();
    drain_ = false;
    if (!parser_->is_done()) {
      const auto len = parser_->content_length();
      const bool expectContinue = EqualFold(req_.Headers.Find("Expect"), "100-continue");
      if (expectContinue || parser_->chunked() || !len || *len > core_.settings.maxDrainBytes) {
        closing_ = true;
      } else {
        drain_ = true;
      }
    }
    // No time-out while the handler works; the write time-out starts with
    // the reply. (`resp_` was reset when the last reply was done.)
    disarm();
    if (core_.mayBlock && !core_.mayBlock(req_)) {
      if (!runHandler()) return close();
      // A deferred reply comes back through Reply::Finish.
      if (resp_.Deferred()) return;
      return writeResponse();
    }
    core_.workers.Post([self = shared_from_this()] {
      const bool ok = self->runHandler();
      if (ok && self->resp_.Deferred()) return;
      asio::post(self->socket_.get_executor(), [self, ok] {
        if (!ok) return self->close();
        self->writeResponse();
      });
    });
  }

  // The handler's deferred reply: holds the session until it is finished.
  class Reply final : public DeferredReply {
   public:
    explicit Reply(std::shared_ptr<Session> s) : s_(std::move(s)) {}
    ~Reply() override {
      if (!s_) return;
      auto ex = s_->socket_.get_executor();
      asio::post(ex, [s = std::move(s_)] { s->close(); });
    }
    ResponseWriter& Writer() override { return s_->resp_; }
    const Request& Req() override { return s_->req_; }
    void Finish() override {
      if (!s_) return;
      auto ex = s_->socket_.get_executor();
      asio::post(ex, [s = std::move(s_)] { s->writeResponse(); });
    }

   private:
    std::shared_ptr<Session> s_;
  };

  // False when the handler crashed (logged); the connection then ends.
  bool runHandler() {
    return Guard([&] { core_.handler(resp_, req_); },
                 [&](const std::string& what, const std::string& stack) {
                   core_.log->Error(kTx, "HTTPHandlerPanic", "panic serving %v: %v\n%s", remote_,
                                    what, strfmt::Verbatim{stack});
                 });
  }

  void writeResponse() {
    if (!core_.keepAlive.load()) closing_ = true;
    const bool head = req_.Method == "HEAD";
    const size_t headLen = SerializeHead(head_, resp_, minor_, closing_, http10KeepAlive_);
    if (resp_.HasFile() && !head) {
      file_ = std::move(resp_.File());
    }
    std::string_view body = head ? std::string_view() : std::string_view(resp_.Body());

    // Most replies fit the socket buffer: one send, no wait. A file body
    // follows at once, so its head need not go out alone.
    iovec iov[2] = {{head_.data(), headLen},
                    {const_cast<char*>(body.data()), body.size()}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = body.empty() ? 1 : 2;
    ssize_t n;
    do {
      n = ::sendmsg(socket_.native_handle(), &msg,
                    MSG_NOSIGNAL | (file_ && file_.size() > 0 ? MSG_MORE : 0));
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return close();
    size_t done = n < 0 ? 0 : static_cast<size_t>(n);
    if (done == headLen + body.size()) return afterHead();

    // The write time-out counts from here: a send that took everything at
    // once needed none.
    arm(core_.settings.writeTimeout);
    std::vector<asio::const_buffer> rest;
    if (done < headLen) {
      rest.push_back(asio::buffer(head_.data() + done, headLen - done));
      done = 0;
    } else {
      done -= headLen;
    }
    if (done < body.size()) rest.push_back(asio::buffer(body.data() + done, body.size() - done));
    asio::async_write(socket_, rest, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->close();
      self->afterHead();
    });
  }

  // The head (and a text body) is out.
  void afterHead() {
    if (file_) {
      fileOffset_ = file_.offset();
      fileLeft_ = file_.size();
      if (file_.fd() < 0) return sendReadSome();
      return sendFileSome();
    }
    afterResponse();
  }

  // A body without a descriptor: read, then written, a block at a time. A
  // read error or a file shorter than announced cuts the reply.
  void sendReadSome() {
    if (fileLeft_ <= 0) return afterResponse();
    if (!readBuf_) readBuf_.reset(new char[kReadBlock]);
    const size_t want = static_cast<size_t>(std::min<int64_t>(fileLeft_, kReadBlock));
    auto n = file_.reader()->Read(fileOffset_, readBuf_.get(), want);
    if (!n.ok() || n.value() == 0) return close();
    fileOffset_ += static_cast<off_t>(n.value());
    fileLeft_ -= static_cast<int64_t>(n.value());
    arm(core_.settings.writeTimeout);
    asio::async_write(socket_, asio::buffer(readBuf_.get(), n.value()),
                      [self = shared_from_this()](beast::error_code ec, size_t) {
                        if (ec) return self->close();
                        self->sendReadSome();
                      });
  }

  // Zero-copy body: sendfile(2) until the socket buffer is full, then wait
  // for writability. The write time-out counts from the last progress.
  void sendFileSome() {
    int64_t turn = 0;
    while (fileLeft_ > 0) {
      const size_t want = static_cast<size_t>(std::min<int64_t>(fileLeft_, kFileTurnBytes));
      const ssize_t n = ::sendfile(socket_.native_handle(), file_.fd(), &fileOffset_, want);
      if (n > 0) {
        fileLeft_ -= n;
        turn += n;
        if (fileLeft_ == 0) break;
        // A short count means the buffer is full. Trying again at once
        // would move only what the reader drained meanwhile, many small
        // calls per MiB; the wake-up for writability comes when half the
        // buffer is free.
        if (static_cast<size_t>(n) < want) return waitWritable();
        if (turn >= kFileTurnBytes) {
          arm(core_.settings.writeTimeout);
          asio::post(socket_.get_executor(), [self = shared_from_this()] { self->sendFileSome(); });
          return;
        }
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return waitWritable();
      // The file shrank below its announced length, or the peer is gone:
      // the reply cannot be completed.
      return close();
    }
    afterResponse();
  }

  // The reactor re-registers the socket for each wait, which reports it at
  // once when it is writable already: a short count that was not a full
  // buffer costs a wake-up, never a stall.
  void waitWritable() {
    arm(core_.settings.writeTimeout);
    socket_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->close();
      self->sendFileSome();
    });
  }

  void afterResponse() {
    file_ = FileBody{};
    resp_.Reset();
    if (closing_ || !core_.keepAlive.load()) return lingerClose();
    if (drain_ && !parser_->is_done()) {
      arm(core_.settings.readTimeout);
      return drainBody();
    }
    arm(core_.settings.idleTimeout);
    waitRequest(true);
  }

  void drainBody() {
    http::async_read_some(socket_, buffer_, *parser_,
                          [self = shared_from_this()](beast::error_code ec, size_t) {
                            if (ec) return self->close();
                            if (!self->parser_->is_done()) return self->drainBody();
                            self->arm(self->core_.settings.idleTimeout);
                            self->waitRequest(true);
                          });
  }

  // Half-closes, then reads and drops what the client still sends for a
  // short while so that it sees the whole reply rather than a reset.
  void lingerClose() {
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return close();
    arm(kLingerTime);
    lingerRead();
  }
  void lingerRead() {
    socket_.async_read_some(asio::buffer(scratch_),
                            [self = shared_from_this()](beast::error_code ec, size_t) {
                              if (ec) return self->close();
                              self->lingerRead();
                            });
  }

  // Server-level refusal before any handler ran; the connection ends.
  void writeCanned(int code, std::string_view reason) {
    disarm();
    head_ = strfmt::Format(
        "HTTP/1.1 %d %s\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n%d "
        "%s",
        code, reason, code, reason);
    arm(core_.settings.writeTimeout);
    asio::async_write(socket_, asio::buffer(head_),
                      [self = shared_from_this()](beast::error_code ec, size_t) {
                        if (ec) return self->close();
                        self->lingerClose();
                      });
  }

  ServerCore::Impl& core_;
  uint64_t id_ = 0;
  Socket socket_;
  std::atomic<int64_t> deadlineNs_{0};  // steady clock; 0 = no limit
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  std::string remote_;
  bool idle_ = true;
  bool rearmOnBytes_ = false;
  bool closing_ = false;
  bool drain_ = false;
  bool http10KeepAlive_ = false;
  int minor_ = 1;
  Request req_;
  ResponseWriter resp_;
  std::string head_;  // the reply head's buffer, or a refusal as a whole
  FileBody file_;
  off_t fileOffset_ = 0;
  int64_t fileLeft_ = 0;
  char scratch_[8192];
  static constexpr size_t kReadBlock = 64 * 1024;
  std::unique_ptr<char[]> readBuf_;  // for bodies read through a file object
};

void ServerCore::Impl::add(uint64_t& id, const std::shared_ptr<Session>& s) {
  MutexLock l(mu);
  id = nextId++;
  sessions.emplace(id, s);
}

void ServerCore::Impl::remove(uint64_t id) {
  if (id == 0) return;
  MutexLock l(mu);
  sessions.erase(id);
  if (sessions.empty()) cv.notify_all();
}

std::vector<std::shared_ptr<Session>> ServerCore::Impl::snapshot() {
  MutexLock l(mu);
  std::vector<std::shared_ptr<Session>> out;
  out.reserve(sessions.size());
  for (auto& [id, w] : sessions) {
    if (auto s = w.lock()) out.push_back(std::move(s));
  }
  return out;
}

void ServerCore::Impl::sweep() {
  const int64_t now = NowNs();
  for (auto& s : snapshot()) {
    if (s->Expired(now)) asio::post(s->executor(), [s] { s->CloseIfExpired(); });
  }
  // Limits are enforced to within a quarter of the shortest one.
  auto shortest = std::min({settings.readTimeout, settings.writeTimeout, settings.idleTimeout});
  auto tick = std::clamp<std::chrono::nanoseconds>(shortest / 4, std::chrono::milliseconds(10),
                                                   std::chrono::milliseconds(250));
  sweepTimer->expires_after(tick);
  sweepTimer->async_wait([this](beast::error_code ec) {
    if (!ec) sweep();
  });
}

void ServerCore::Impl::doAccept() {
  Executor target = iocs[nextContext++ % iocs.size()]->get_executor();
  acceptor->async_accept(target, [this](beast::error_code ec, Socket sock) {
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
      if (!acceptor->is_open()) return;
      // Out of descriptors and the like: try again shortly.
      retryTimer->expires_after(std::chrono::milliseconds(50));
      retryTimer->async_wait([this](beast::error_code e) {
        if (!e) doAccept();
      });
      return;
    }
    beast::error_code epErr;
    const tcp::endpoint peer = sock.remote_endpoint(epErr);
    // Accepted before the listener went: the connection is served (one
    // request, when shutting down) rather than dropped unanswered.
    auto s = std::make_shared<Session>(*this, std::move(sock), epErr ? "" : FormatEndpoint(peer));
    add(s->id(), s);
    asio::post(s->executor(), [s] { s->Start(); });
    if (acceptor->is_open()) doAccept();
  });
}

ServerCore::ServerCore(ServerSettings settings, Handler handler,
                       std::function<bool(const Request&)> mayBlock, logger::LogPtr log,
                       std::shared_ptr<ListenerHandoff> handoff)
    : impl_(std::make_unique<Impl>(std::move(settings), std::move(handler), std::move(mayBlock),
                                   std::move(log), std::move(handoff))) {}

ServerCore::~ServerCore() {
  Impl& m = *impl_;
  {
    MutexLock l(m.mu);
    m.closed = true;
    m.listenerClosed = true;
  }
  m.cv.notify_all();
  m.work.clear();
  for (auto& c : m.iocs) c->stop();
  for (auto& t : m.ioThreads) t.join();
  m.workers.Join();
  // Handlers still queued hold sessions; they go with their context, after
  // the objects bound to it. The listening context goes first: a pending
  // accept holds a socket of another context.
  m.retryTimer.reset();
  m.sweepTimer.reset();
  m.acceptor.reset();
  for (auto& c : m.iocs) c.reset();
}

const Error& ServerCore::ErrServerClosed() {
  static const Error e = Error::New("http: Server closed");
  return e;
}

Error ServerCore::Listen(const std::string& host, int64_t port) {
  Impl& m = *impl_;
  const std::string addr = strfmt::Format("%v:%v", host, port);
  if (port < 0 || port > 65535) {
    return Errorf("listen tcp %s: address %v: invalid port", addr, port);
  }
  MutexLock l(m.mu);
  if (m.closed) return ErrServerClosed();
  m.listenHost = host;
  m.listenPort = port;
  if (m.takeOver(host, port)) return {};
  beast::error_code ec;
  std::vector<tcp::endpoint> candidates;
  if (host.empty()) {
    candidates.emplace_back(tcp::v6(), static_cast<unsigned short>(port));
    candidates.emplace_back(tcp::v4(), static_cast<unsigned short>(port));
  } else {
    tcp::resolver resolver(*m.iocs[0]);
    auto results = resolver.resolve(host, std::to_string(port),
                                    tcp::resolver::numeric_service, ec);
    if (ec) return Errorf("listen tcp %s: lookup %s: %s", addr, host, ec.message());
    for (const auto& r : results) {
      if (r.endpoint().address().is_v4()) candidates.push_back(r.endpoint());
    }
    for (const auto& r : results) {
      if (r.endpoint().address().is_v6()) candidates.push_back(r.endpoint());
    }
  }
  Error last;
  for (const auto& ep : candidates) {
    Acceptor& a = *m.acceptor;
    a.open(ep.protocol(), ec);
    if (!ec && host.empty() && ep.address().is_v6()) a.set_option(asio::ip::v6_only(false), ec);
    if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) a.bind(ep, ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) {
      m.port = a.local_endpoint().port();
      return {};
    }
    last = Errorf("listen tcp %s: %s", addr, ec.message());
    beast::error_code ignore;
    a.close(ignore);
    // An address family the host lacks: try the next one.
    if (ec != asio::error::address_family_not_supported) break;
  }
  return last ? last : Errorf("listen tcp %s: no address", addr);
}

bool ServerCore::Impl::takeOver(const std::string& host, int64_t wantPort) {
  if (!handoff) return false;
  const int fd = handoff->Take(host, wantPort);
  if (fd < 0) return false;
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    ::close(fd);
    return false;
  }
  beast::error_code ec;
  acceptor->assign(sa.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return false;
  }
  const tcp::endpoint local = acceptor->local_endpoint(ec);
  if (ec) {
    acceptor->close(ec);
    return false;
  }
  port = local.port();
  return true;
}

int ServerCore::Port() const { return impl_->port.load(); }

void ServerCore::Serve() {
  Impl& m = *impl_;
  asio::post(m.home(), [&m] {
    m.doAccept();
    m.sweep();
  });
  // Returns once the port is free again, so a server started next on it can
  // listen at once.
  MutexLock l(m.mu);
  while (!m.closed || !m.listenerClosed) m.cv.wait(l.Native());
}

Error ServerCore::Shutdown() {
  Impl& m = *impl_;
  m.keepAlive = false;
  {
    MutexLock l(m.mu);
    m.closed = true;
  }
  m.cv.notify_all();
  asio::post(m.home(), [&m] { m.closeAcceptor(); });
  const auto graceEnds = std::chrono::steady_clock::now() + m.settings.shutdownGrace;
  MutexLock l(m.mu);
  while (!m.listenerClosed)
    if (m.cv.wait_until(l.Native(), graceEnds) == std::cv_status::timeout) break;
  l.Unlock();
  for (auto& s : m.snapshot()) {
    asio::post(s->executor(), [s] { s->CloseIfIdle(); });
  }
  l.Lock();
  while (!m.sessions.empty())
    if (m.cv.wait_until(l.Native(), graceEnds) == std::cv_status::timeout) break;
  if (m.sessions.empty()) return {};
  const size_t open = m.sessions.size();
  l.Unlock();
  for (auto& s : m.snapshot()) {
    asio::post(s->executor(), [s] { s->ForceClose(); });
  }
  return Errorf("grace period of %v exceeded with %d connections open", m.settings.shutdownGrace,
                open);
}

}  // namespace fenwary::server
