#include "src/server/http_message.h"

#include <unistd.h>

namespace fenwary::server {

namespace {

std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

// Location values: bytes outside printable ASCII are hex-escaped.
std::string HexEscapeNonASCII(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c < 0x21 || c >= 0x7f) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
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
  deferrer_ = nullptr;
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
  w.Headers().Set("Location", HexEscapeNonASCII(url));
  if (!hadType && (r.Method == "GET" || r.Method == "HEAD")) {
    w.Headers().Set("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(code);
  if (!hadType && r.Method == "GET") {
    std::string body = "<a href=\"";
    body += HtmlEscape(url);
    body += "\">";
    body += StatusText(code);
    body += "</a>.\n\n";
    w.Write(body);
  }
}

std::string EscapePath(std::string_view path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view("-_.~/!$&'()*+,;=:@").find(static_cast<char>(c)) !=
                          std::string_view::npos;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool UnescapePath(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    if (i + 2 >= in.size()) return false;
    int hi = HexValue(in[i + 1]), lo = HexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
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
