/*
 * Reads HTTP/1.1 messages off local pipe connections, serves the two inbound sockets, and sends
 * commands on the outbound one. CoreListener::Start creates up to two pipe listeners, records them
 * under mu_, and spawns one accept loop per listener. Each accepted connection is recorded in
 * conns_ and handed to its own thread running ServeReport (one ReadMessage, the callback, a fixed
 * 200 reply) or ServeLog (the stream split at line feeds). Stop sets stopped_ under the lock,
 * closes every listener and connection, then joins the threads outside the lock. SendCommand
 * writes a bodiless POST and collects reply bytes until the peer closes.
 */
#include "tools/agent-core/agent_core.h"


#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "common/runtime/strfmt.h"
#include "common/runtime/text.h"

namespace fenwary::agentcore {
namespace {

// The head size is checked before each read, so raw may pass this cap by up to one 16384-byte read
// before the message is refused.
constexpr size_t kMaxHead = 64 * 1024;
// A larger Content-Length is rejected outright. An until-close body is refused once it grows past
// this size.
constexpr size_t kMaxBody = 64 * 1024 * 1024;

using text::EqualFold;

// Strips spaces and tabs from both ends, and also a trailing carriage return. For example, a
// header value of "  12 " becomes "12".
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Reads once into `buf`; 0 at end of stream. The wait stays inside the
// connection, so a Close on another thread never leaves it polling a
// descriptor number that may have been reused.
Result<size_t> ReadSome(namedpipes::Conn& conn, std::string& buf, std::chrono::steady_clock::time_point deadline) {
  conn.SetReadDeadline(deadline);
  char tmp[16384];
  auto n = conn.Read(tmp, sizeof tmp);
  if (!n.ok()) {
    // A timeout is recognized only by this exact error text. Any other failure is passed through
    // unchanged.
    if (n.error().Text() == "read: i/o timeout") return Error::New("timed out waiting for data");
    return n.error();
  }
  buf.append(tmp, n.value());
  return n.value();
}

}  // namespace

// Scans in header order, so with duplicate headers the first one wins. An absent header and an
// empty value both yield an empty string.
std::string HttpMessage::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

Result<HttpMessage> ReadMessage(namedpipes::Conn& conn, bool untilClose,
                                std::chrono::steady_clock::time_point deadline) {
  HttpMessage m;
  size_t headEnd = std::string::npos;
  // The search restarts from the beginning of raw after every read. Bytes past the blank line that
  // arrived in the same read stay in raw and count toward the body.
  while ((headEnd = m.raw.find("\r\n\r\n")) == std::string::npos) {
    if (m.raw.size() > kMaxHead) return Error::New("message head too large");
    auto n = ReadSome(conn, m.raw, deadline);
    if (!n.ok()) return n.error();
    if (n.value() == 0) {
      // A close before any byte arrives is reported as kClosed, so ServeReport skips onError for
      // an idle connection.
      if (m.raw.empty()) return Error::New(ErrorKind::kClosed, "EOF");
      return Error::New("connection closed inside the message head");
    }
  }
  // The head view excludes the terminating CRLFCRLF. It points into raw and is used only before
  // the body reads append to raw.
  std::string_view head(m.raw.data(), headEnd);
  size_t lineEnd = head.find("\r\n");
  // With no CRLF in the head, lineEnd is npos: the whole head becomes the start line and no
  // headers are parsed.
  m.startLine = std::string(head.substr(0, lineEnd));
  if (lineEnd != std::string_view::npos) {
    std::string_view rest = head.substr(lineEnd + 2);
    while (!rest.empty()) {
      size_t e = rest.find("\r\n");
      std::string_view line = rest.substr(0, e);
      // The last header line has no CRLF of its own, because the terminator was cut off; an npos
      // here ends the loop.
      rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) return Errorf("malformed header line %q", std::string(line));
      m.headers.emplace_back(std::string(line.substr(0, colon)), std::string(Trim(line.substr(colon + 1))));
    }
  }
  // Example: the head "POST /x HTTP/1.1\r\nContent-Length: 2" ends at 35, so the body starts at 39
  // and raw must reach 41 bytes for a body of "OK".
  size_t bodyStart = headEnd + 4;
  std::string lenText = m.Header("Content-Length");
  if (!lenText.empty()) {
    size_t len = 0;
    // Parsing into an unsigned type rejects any sign and reports overflow as an error. Trailing
    // text fails the end-pointer check.
    auto [p, ec] = std::from_chars(lenText.data(), lenText.data() + lenText.size(), len);
    if (ec != std::errc() || p != lenText.data() + lenText.size() || len > kMaxBody) {
      return Errorf("bad Content-Length %q", lenText);
    }
    while (m.raw.size() < bodyStart + len) {
      auto n = ReadSome(conn, m.raw, deadline);
      if (!n.ok()) return n.error();
      if (n.value() == 0) return Error::New("connection closed inside the body");
    }
    // Bytes past the declared length stay in raw but are left out of body.
    m.body = m.raw.substr(bodyStart, len);
  } else if (untilClose) {
    for (;;) {
      if (m.raw.size() - bodyStart > kMaxBody) return Error::New("body too large");
      auto n = ReadSome(conn, m.raw, deadline);
      if (!n.ok()) return n.error();
      if (n.value() == 0) break;
    }
    m.body = m.raw.substr(bodyStart);
  }
  return m;
}

Result<std::unique_ptr<CoreListener>> CoreListener::Start(const std::string& pluginToAgentPath,
                                                          const std::string& loggerPath, Callbacks cb) {
  std::unique_ptr<CoreListener> self(new CoreListener());
  self->cb_ = std::move(cb);
  namedpipes::ListenerPtr reports, logs;
  if (!pluginToAgentPath.empty()) {
    auto l = namedpipes::CreatePipe(pluginToAgentPath, {});
    if (!l.ok()) return l.error();
    reports = l.value();
  }
  if (!loggerPath.empty()) {
    auto l = namedpipes::CreatePipe(loggerPath, {});
    if (!l.ok()) {
      if (reports) reports->Close();
      return l.error();
    }
    logs = l.value();
  }
  // The threads capture this raw pointer. They may use it because the destructor runs Stop, which
  // joins them first.
  CoreListener* raw = self.get();
  if (reports) {
    MutexLock g(raw->mu_);
    raw->listeners_.push_back(reports);
  }
  if (logs) {
    MutexLock g(raw->mu_);
    raw->listeners_.push_back(logs);
  }
  if (reports) raw->Spawn([raw, reports] { raw->AcceptLoop(reports, true); });
  if (logs) raw->Spawn([raw, logs] { raw->AcceptLoop(logs, false); });
  return self;
}

CoreListener::~CoreListener() { Stop(); }

// Refuses new threads once stopped_ is set, under the same lock Stop holds while taking threads_.
// No thread can therefore slip in after Stop has taken the list to join.
void CoreListener::Spawn(std::function<void()> fn) {
  MutexLock g(mu_);
  if (stopped_) return;
  threads_.emplace_back(std::move(fn));
}

// Joining happens after the lock is released, because AcceptLoop and Spawn take mu_ themselves. A
// second call finds the lists empty and does nothing.
void CoreListener::Stop() {
  std::vector<std::thread> threads;
  {
    MutexLock g(mu_);
    stopped_ = true;
    for (auto& l : listeners_) l->Close();
    for (auto& c : conns_) c->Close();
    listeners_.clear();
    conns_.clear();
    threads.swap(threads_);
  }
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

// A failed Accept that is neither from Stop nor from a closed listener is retried at once, with no
// pause.
void CoreListener::AcceptLoop(namedpipes::ListenerPtr l, bool reports) {
  for (;;) {
    auto c = l->Accept();
    if (!c.ok()) {
      MutexLock g(mu_);
      if (stopped_) return;
      // A listener closed from outside also ends here.
      if (c.error().IsClosed()) return;
      continue;
    }
    namedpipes::ConnPtr conn = c.value();
    {
      MutexLock g(mu_);
      if (stopped_) {
        conn->Close();
        return;
      }
      // Connections stay in conns_ until Stop, even after their serving thread has closed them.
      conns_.push_back(conn);
    }
    if (reports) {
      Spawn([this, conn] { ServeReport(conn); });
    } else {
      Spawn([this, conn] { ServeLog(conn); });
    }
  }
}

void CoreListener::ServeReport(const namedpipes::ConnPtr& c) {
  // The whole report must arrive within one minute. Its body is read only when Content-Length is
  // present.
  auto m = ReadMessage(*c, false, std::chrono::steady_clock::now() + std::chrono::minutes(1));
  if (!m.ok()) {
    if (cb_.onError && !m.error().IsClosed()) cb_.onError("unreadable report: " + m.error().Text());
    c->Close();
    return;
  }
  if (cb_.onReport) cb_.onReport(m.value());
  // The reply is written only after onReport returns. The result of the write is not checked.
  c->Write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\nConnection: close\r\n\r\nOK");
  c->Close();
}

void CoreListener::ServeLog(const namedpipes::ConnPtr& c) {
  std::string pending;
  char buf[16384];
  // There is no deadline here: reading continues until an error or end of stream.
  for (;;) {
    auto n = c->Read(buf, sizeof buf);
    if (!n.ok() || n.value() == 0) break;
    pending.append(buf, n.value());
    size_t start = 0, nl;
    while ((nl = pending.find('\n', start)) != std::string::npos) {
      // Example: the reads "a\nb" and then "c\n" deliver "a", then "bc". A carriage return before
      // the line feed stays in the line.
      if (cb_.onLogLine) cb_.onLogLine(pending.substr(start, nl - start));
      start = nl + 1;
    }
    pending.erase(0, start);
  }
  // A final line without a line feed is still delivered when the peer closes.
  if (!pending.empty() && cb_.onLogLine) cb_.onLogLine(pending);
  c->Close();
}

bool ValidRequestTarget(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  // Rejects space, the control bytes below it, and DEL. Bytes from 0x80 up pass.
  return std::none_of(path.begin(), path.end(), [](char ch) {
    auto u = static_cast<unsigned char>(ch);
    return u <= 0x20 || u == 0x7f;
  });
}

std::string CommandRequest(const std::string& path) {
  return "POST " + path + " HTTP/1.1\r\nHost: \r\nUser-Agent: agent-core\r\nContent-Length: 0\r\n\r\n";
}

Result<std::string> SendCommand(const std::string& socket, const std::string& path,
                                std::chrono::milliseconds timeout) {
  if (!ValidRequestTarget(path)) return Errorf("invalid command path %q: must begin with / and hold no blanks", path);
  // The deadline is fixed before Dial, so any time spent connecting is taken from the time left
  // for reading the reply.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto conn = namedpipes::Dial(socket, timeout);
  if (!conn.ok()) return conn.error();
  auto& c = *conn.value();
  if (auto err = c.Write(CommandRequest(path))) return err;
  // The plug-in writes its reply and closes; no reply means the command
  // failed on its side.
  std::string reply;
  // Reads until the peer closes. An error partway through, including a timeout, discards what had
  // arrived.
  for (;;) {
    auto n = ReadSome(c, reply, deadline);
    if (!n.ok()) {
      c.Close();
      return n.error();
    }
    if (n.value() == 0) break;
  }
  c.Close();
  return reply;
}

}  // namespace fenwary::agentcore
