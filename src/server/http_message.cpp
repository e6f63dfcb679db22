#include "src/server/http_message.h"

#include <unistd.h>

#include <array>
#include <cstdint>

#include "common/runtime/byte_words.h"

namespace fenwary::server {

namespace {

// A table of the bytes a text must not hold as they are.
using ByteSet = std::array<bool, 256>;

// Length of the leading run of `s` that holds no byte of `special`; eight
// lookups at a time, with one test, while none is special.
size_t PlainRun(std::string_view s, const ByteSet& special) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    if ((special[p[i]] | special[p[i + 1]] | special[p[i + 2]] | special[p[i + 3]] | special[p[i + 4]] |
         special[p[i + 5]] | special[p[i + 6]] | special[p[i + 7]]) != 0) {
      break;
    }
  }
  while (i < s.size() && !special[p[i]]) ++i;
  return i;
}

constexpr ByteSet kHtmlSpecial = [] {
  ByteSet t{};
  for (unsigned char c : std::string_view("&'<>\"")) t[c] = true;
  return t;
}();

// PlainRun over kHtmlSpecial, eight bytes at a time while none is special.
size_t HtmlPlainRun(std::string_view s) {
  using namespace bytewords;
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    const uint64_t x = Load(s.data() + i);
    if ((BytesEqualEither(x, '"', '&') | BytesEqualEither(x, '<', '>') | BytesEqual(x, '\'')) != 0) break;
  }
  return i + PlainRun(s.substr(i), kHtmlSpecial);
}

// Calls `put` with the pieces of `s` HTML-escaped, plain runs whole.
template <typename Put>
void HtmlEscapeTo(std::string_view s, Put&& put) {
  while (!s.empty()) {
    const size_t run = HtmlPlainRun(s);
    if (run > 0) put(s.substr(0, run));
    if (run == s.size()) return;
    switch (s[run]) {
      case '&': put("&amp;"); break;
      case '\'': put("&#39;"); break;
      case '<': put("&lt;"); break;
      case '>': put("&gt;"); break;
      default: put("&#34;"); break;
    }
    s.remove_prefix(run + 1);
  }
}

constexpr char kHexDigits[] = "0123456789ABCDEF";

void AppendHexEscape(std::string& out, unsigned char c) {
  const char esc[3] = {'%', kHexDigits[c >> 4], kHexDigits[c & 15]};
  out.append(esc, 3);
}

// Location values: bytes outside printable ASCII are hex-escaped.
constexpr ByteSet kNonASCII = [] {
  ByteSet t{};
  for (int c = 0; c < 256; ++c) t[c] = c < 0x21 || c >= 0x7f;
  return t;
}();

// PlainRun over kNonASCII, eight bytes at a time while they are all
// printable: a byte above 0x7e makes (x + 0x01..) | x show its high bit.
size_t PrintableRun(std::string_view s) {
  using namespace bytewords;
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    const uint64_t x = Load(s.data() + i);
    if ((BytesBelow(x, 0x21) | (((x + kOnes) | x) & kHighs)) != 0) break;
  }
  return i + PlainRun(s.substr(i), kNonASCII);
}

// Bytes that stand for themselves in a URL path.
constexpr ByteSet kPathEscaped = [] {
  ByteSet t{};
  for (int c = 0; c < 256; ++c) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view("-_.~/!$&'()*+,;=:@").find(static_cast<char>(c)) !=
                          std::string_view::npos;
    t[c] = !keep;
  }
  return t;
}();

size_t PathRun(std::string_view s) { return PlainRun(s, kPathEscaped); }

// `s` with the byte after each plain run (as `run` measures them) as %XX.
std::string HexEscape(std::string_view s, size_t (*run)(std::string_view)) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const size_t n = run(s);
    out.append(s.data(), n);
    if (n == s.size()) break;
    AppendHexEscape(out, static_cast<unsigned char>(s[n]));
    s.remove_prefix(n + 1);
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string Request::RemoteIP() const {
  std::string_view a = RemoteAddr;
  if (!a.empty() && a.front() == '[') {
    size_t k = a.find(']');
    return std::string(k == std::string_view::npos ? a.substr(1) : a.substr(1, k - 1));
  }
  size_t k = a.rfind(':');
  return std::string(k == std::string_view::npos ? a : a.substr(0, k));
}

FileBody& FileBody::operator=(FileBody&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    size_ = o.size_;
    offset_ = o.offset_;
    reader_ = std::move(o.reader_);
    pin_ = std::move(o.pin_);
  }
  return *this;
}

FileBody::~FileBody() {
  if (fd_ >= 0) ::close(fd_);
}

void ResponseWriter::Reset() {
  headers_.clear();
  status_ = 0;
  // A large body is not kept for the next reply.
  if (body_.capacity() > 64 * 1024) {
    std::string().swap(body_);
  } else {
    body_.clear();
  }
  file_ = FileBody{};
  deferred_ = false;
}

void ResponseWriter::WriteHeader(int status) {
  if (status_ == 0) status_ = status;
}

void ResponseWriter::Write(std::string_view data) {
  WriteHeader(200);
  body_.append(data);
}

void ResponseWriter::SendFile(FileBody file) {
  WriteHeader(200);
  file_ = std::move(file);
}

void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int code) {
  const bool hadType = w.Headers().Has("Content-Type");
  // Mostly nothing to escape: then the location goes in as it stands.
  if (PrintableRun(url) == url.size()) {
    w.Headers().Set("Location", url);
  } else {
    w.Headers().Set("Location", HexEscape(url, PrintableRun));
  }
  if (!hadType && (r.Method == "GET" || r.Method == "HEAD")) {
    w.Headers().Set("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(code);
  if (!hadType && r.Method == "GET") {
    w.Write("<a href=\"");
    HtmlEscapeTo(url, [&](std::string_view piece) { w.Write(piece); });
    w.Write("\">");
    w.Write(StatusText(code));
    w.Write("</a>.\n\n");
  }
}

std::string EscapePath(std::string_view path) { return HexEscape(path, PathRun); }

void EscapePathInPlace(std::string& path) {
  if (PathRun(path) != path.size()) path = HexEscape(path, PathRun);
}

bool UnescapePath(std::string_view in, std::string& out) {
  out.clear();
  for (;;) {
    const size_t pct = in.find('%');
    if (pct == std::string_view::npos) {
      out.append(in);
      return true;
    }
    out.append(in.data(), pct);
    if (pct + 2 >= in.size()) return false;
    const int hi = HexValue(in[pct + 1]), lo = HexValue(in[pct + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    in.remove_prefix(pct + 3);
  }
}

bool ParseTarget(std::string_view target, std::string& path, std::string& rawQuery) {
  if (target.starts_with("http://") || target.starts_with("https://")) {
    size_t schemeEnd = target.find("//") + 2;
    size_t slash = target.find_first_of("/?", schemeEnd);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  if (target.empty() || (target[0] != '/' && target != "*")) return false;
  size_t q = target.find('?');
  std::string_view rawPath = target.substr(0, q);
  if (q == std::string_view::npos) {
    rawQuery.clear();
  } else {
    rawQuery.assign(target.substr(q + 1));
  }
  if (rawPath.empty()) rawPath = "/";
  return UnescapePath(rawPath, path);
}

}  // namespace fenwary::server
