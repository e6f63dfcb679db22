/*
 * Implements the shared end-to-end helpers: raw HTTP/1.1 exchanges over a loopback connection
 * turned into a Reply, download requests built on top of them, a PATH lookup for running outside
 * programs through Process, and an Upstream that answers from in-memory maps. Exchange sends the
 * whole request, reads until the peer closes, then hands the bytes to Parse; Http and AskDownload
 * only build request text for it. Upstream's maps are shared between the test thread and the
 * server's handler under mu_, while held_ is an atomic flag read inside the streaming callback.
 */
#include "tests/e2e/e2e_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>

#include "tests/support/loopback.h"

namespace fenwary::e2e {

using testsupport::BodyWriter;
using testsupport::HttpReply;
using testsupport::HttpRequest;

namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A reply with no blank line ending its head (for example nothing received) stays a default Reply
// with status 0. The status is read at fixed offset 9, after "HTTP/1.1 ": "HTTP/1.1 404 Not Found"
// gives 404.
Reply Parse(const std::string& raw) {
  Reply out;
  const size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return out;
  out.head = raw.substr(0, end);
  out.body = raw.substr(end + 4);
  out.status = std::atoi(out.head.substr(9, 3).c_str());
  size_t pos = out.head.find("\r\n");
  // pos starts at the end of the status line, so only header lines are split; names are
  // lower-cased for Header, leading spaces are stripped from values, and a repeated name keeps its
  // last value.
  while (pos != std::string::npos) {
    const size_t next = out.head.find("\r\n", pos + 2);
    const std::string line =
        out.head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      out.headers[Lower(line.substr(0, colon))] = v;
    }
    pos = next;
  }
  return out;
}

}  // namespace

std::string Content(size_t n, uint32_t seed) { return testsupport::PseudoRandomBytes(n, seed); }

std::string Digest(const checksum::Type& type, const std::string& text) {
  return checksum::CalculateText(*checksum::GetService(type).value(), text).value();
}

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  // Searching again from p + 1 counts overlapping matches: "aa" in "aaa" counts 2.
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

std::string Reply::Header(const std::string& name) const {
  auto it = headers.find(Lower(name));
  return it == headers.end() ? "" : it->second;
}

Reply Exchange(int port, const std::string& request, Millis timeout) {
  const int fd = testsupport::ConnectLoopback(port, timeout);
  if (fd < 0) return {};
  std::string raw;
  // A short send leaves raw empty, so the caller gets status 0; otherwise bytes are gathered until
  // recv reports close or error.
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      raw.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return Parse(raw);
}

Reply Http(int port, const std::string& method, const std::string& target, const HeaderList& headers,
           Millis timeout) {
  // "Connection: close" is needed because Exchange reads until the server closes the connection.
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  req += "\r\n";
  return Exchange(port, req, timeout);
}

Reply AskDownload(int port, const std::string& url, const std::string& sum, const std::string& type,
                  const HeaderList& extra) {
  // Extra headers are appended, not merged, so one that repeats a name here is sent twice.
  HeaderList h = {{"url", url}, {"endpointID", "e1"}, {"hostName", "h1"}};
  if (!type.empty()) h.emplace_back("checksumType", type);
  if (!sum.empty()) h.emplace_back("checksumValue", sum);
  h.insert(h.end(), extra.begin(), extra.end());
  return Http(port, "GET", "/download/", h);
}

std::string Which(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  // Using <= lets a trailing colon yield one last empty directory, tried as "/" + name.
  for (size_t at = 0; at <= dirs.size();) {
    size_t end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate = dirs.substr(at, end - at) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    at = end + 1;
  }
  return "";
}

Ran RunProgram(std::vector<std::string> argv, const std::string& cwd, Millis timeout) {
  Ran r;
  // Process::Start needs a path, so the bare name is resolved first; when it is not found, status
  // stays empty.
  argv[0] = Which(argv[0]);
  if (argv[0].empty()) {
    r.err = "program not found";
    return r;
  }
  auto p = Process::Start(argv, cwd);
  if (!p.ok()) {
    r.err = p.error().Text();
    return r;
  }
  // Output is read after the wait, so on a timeout out and err hold only what was captured so far.
  r.status = p.value()->WaitExit(timeout);
  r.out = p.value()->Stdout();
  r.err = p.value()->Stderr();
  return r;
}

// srv_ is declared last, so it is built after the mutex, maps and flag that Serve uses, and
// destroyed before them.
Upstream::Upstream() : srv_([this](const HttpRequest& r) { return Serve(r); }) {}

void Upstream::Put(const std::string& path, std::string content) {
  std::lock_guard<std::mutex> l(mu_);
  files_[path] = std::move(content);
}
void Upstream::Fail(const std::string& path, int status) {
  std::lock_guard<std::mutex> l(mu_);
  failing_[path] = status;
}
void Upstream::Heal(const std::string& path) {
  std::lock_guard<std::mutex> l(mu_);
  failing_.erase(path);
}

// Counts from the server's own record of requests; each match adds the bool as 0 or 1.
size_t Upstream::Count(const std::string& method, const std::string& path) const {
  size_t n = 0;
  for (const auto& r : srv_.Requests()) n += r.method == method && r.Path() == path;
  return n;
}

// A path marked failing answers its status even when a file is stored there. The content is copied
// under the lock so the stream works on its own copy after the lock is released.
HttpReply Upstream::Serve(const HttpRequest& r) {
  std::string content;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto f = failing_.find(r.Path());
    if (f != failing_.end()) return HttpReply::Text(f->second, "upstream failure");
    auto it = files_.find(r.Path());
    if (it == files_.end()) return HttpReply::Text(404, "no such file");
    content = it->second;
  }
  // HEAD takes the plain text reply; only GET and other methods get the held, streamed body.
  if (r.method == "HEAD") return HttpReply::Text(200, content);
  HttpReply reply;
  reply.contentLength = static_cast<int64_t>(content.size());
  // Writes the first KiB, then polls held_ every 10 ms, then sends the rest in 1 MiB slices,
  // stopping as soon as a Write or Pause fails. A 3145728-byte file goes as 1024 bytes, then
  // slices at offsets 1024, 1049600 and 2098176, the last 1047552 bytes long.
  reply.stream = [this, content](BodyWriter& w) {
    const size_t first = std::min<size_t>(content.size(), 1024);
    if (!w.Write(std::string_view(content).substr(0, first))) return;
    while (held_) {
      if (!w.Pause(std::chrono::milliseconds(10))) return;
    }
    for (size_t off = first; off < content.size(); off += 1 << 20) {
      if (!w.Write(std::string_view(content).substr(off, 1 << 20))) return;
    }
  };
  return reply;
}

}  // namespace fenwary::e2e
