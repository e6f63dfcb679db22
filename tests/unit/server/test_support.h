// Test helpers for the package server: the local database on a temporary
// file and a raw loopback HTTP client.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "apimodel/gateway/records.h"
#include "common/runtime/strfmt.h"
#include "common/sqlite/sqlite.h"
#include "src/dal/gateway_db.h"
#include "src/dal/gateway_db_impl.h"
#include "src/server/http_message.h"
#include "src/server/http_server.h"
#include "tests/support/capture_log.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_reporter.h"

namespace fenwary::server::testing {

using testsupport::CaptureLog;
using testsupport::Eventually;

// The real local database on a SQLite file of its own, tables created.
inline dal::GatewayDbPtr MakeClientDb(const std::string& file) {
  // Init failures are reported as test failures, but the database is still returned, so later
  // checks fail as well.
  auto cfg = std::make_shared<model::Config>();
  auto db = dal::NewGatewayDb(nullptr, sqlite::NewService(sqlite::Config{file}), cfg);
  if (Error err = db->Init()) ADD_FAILURE() << "local database: " << err.Text();
  return db;
}

// The decoded statistics of `endpointID`; TotalBytesServed -1 when absent.
inline gateway::ClientStatistics Stats(dal::GatewayDb& db, const std::string& endpointID) {
  auto row = db.GetClientStatistics(endpointID);
  // Any read error, not only a missing row, gives the -1 marker.
  if (!row.ok()) return {-1, {}};
  return row.value().GetStatistics().value();
}

inline size_t Rows(dal::GatewayDb& db) {
  auto all = db.GetAllClientStatistics();
  // A read error counts as zero rows, the same as an empty table.
  return all.ok() ? all.value().size() : 0;
}

using testsupport::FakeReporter;

// Headers are kept in received order, with duplicates. Header returns the first case-insensitive
// match or an empty string, so HasHeader is needed to tell a missing header from an empty value.
struct RawResponse {
  int status = 0;
  std::string statusLine;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (EqualFold(k, name)) return v;
    }
    return {};
  }
  bool HasHeader(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (EqualFold(k, name)) return true;
    }
    return false;
  }
};

// A blocking loopback client with a receive time-out; one connection,
// several requests in sequence (keep-alive).
class Client {
 public:
  explicit Client(int port, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                  const char* fromIP = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The time-out is split into seconds and microseconds: 1500 ms gives {1, 500000}.
    timeval tv{static_cast<time_t>(timeout.count() / 1000),
               static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // A given fromIP is bound as the source address with port 0, so the kernel picks the port and
    // the server sees that address as the client.
    if (fromIP != nullptr) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, fromIP, &local.sin_addr);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Callers must check connected() before sending; sends and reads on an unconnected socket
    // fail.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  bool SendRaw(std::string_view data) {
    while (!data.empty()) {
      // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE. The
      // loop resends what a partial send left over.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  bool Send(std::string_view method, std::string_view target,
            const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    // Every request gets a Host header and no body; extra headers are appended exactly as given.
    std::string req = strfmt::Format("%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\n", method, target);
    for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
    req += "\r\n";
    return SendRaw(req);
  }

  // Reads one response; `head` when the request was HEAD (no body follows).
  // Bodies are kept up to `keepBytes`; the rest is counted in `bodyBytes`.
  bool Read(RawResponse& out, bool head = false, size_t keepBytes = SIZE_MAX) {
    // Bytes past the blank line stay in buf_, to serve as this body or the next response on the
    // same connection.
    out = RawResponse{};
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return false;
    }
    std::string headText = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    size_t lineEnd = headText.find("\r\n");
    out.statusLine = headText.substr(0, lineEnd);
    // The status code is read from bytes 9 to 11 of the status line: "HTTP/1.1 200 OK" gives
    // "200".
    out.status = std::stoi(out.statusLine.substr(9, 3));
    size_t pos = lineEnd == std::string::npos ? headText.size() : lineEnd + 2;
    while (pos < headText.size()) {
      size_t e = headText.find("\r\n", pos);
      if (e == std::string::npos) e = headText.size();
      std::string line = headText.substr(pos, e - pos);
      size_t colon = line.find(':');
      // A line without a colon gets the whole line as both its name and its value, because npos +
      // 1 wraps to 0.
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      out.headers.emplace_back(line.substr(0, colon), value);
      pos = e + 2;
    }
    bodyBytes = 0;
    // After HEAD no body is read, whatever Content-Length says.
    if (head) return true;
    const std::string cl = out.Header("Content-Length");
    // Without Content-Length, everything up to EOF or the time-out is the body; chunked encoding
    // is not decoded.
    if (cl.empty()) {
      while (fill()) {
      }
      bodyBytes = buf_.size();
      out.body = std::move(buf_);
      buf_.clear();
      return true;
    }
    // Exactly Content-Length bytes are consumed. Only the first keepBytes are kept, but all are
    // counted: a length of 100 with keepBytes 10 gives a 10-byte body and bodyBytes 100.
    const uint64_t want = std::stoull(cl);
    while (bodyBytes < want) {
      // The socket is read only when the buffer is empty; a failure here returns false with a
      // partial body.
      if (buf_.empty() && !fill()) return false;
      const size_t take = static_cast<size_t>(std::min<uint64_t>(want - bodyBytes, buf_.size()));
      if (out.body.size() < keepBytes) {
        out.body.append(buf_, 0, std::min(take, keepBytes - out.body.size()));
      }
      buf_.erase(0, take);
      bodyBytes += take;
    }
    return true;
  }

  RawResponse Do(std::string_view method, std::string_view target,
                 const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    RawResponse r;
    // A failed send gives status 0. A failed read leaves whatever Read had parsed so far.
    if (!Send(method, target, headers)) return r;
    Read(r, method == "HEAD");
    return r;
  }

  // True when the server closed the connection (EOF) within the time-out.
  bool ClosedByPeer() {
    char c;
    // This blocks until data, EOF or the time-out. A byte that does arrive is consumed and not
    // added to buf_.
    ssize_t n = ::recv(fd_, &c, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

  // This is the full body length of the last Read, including bytes past keepBytes.
  uint64_t bodyBytes = 0;

 private:
  // Reads up to 64 KiB. It returns false on EOF, on error or when the receive time-out expires.
  bool fill() {
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  // buf_ holds received bytes not yet consumed, carried from one Read to the next on this
  // connection.
  std::string buf_;
};

}  // namespace fenwary::server::testing
