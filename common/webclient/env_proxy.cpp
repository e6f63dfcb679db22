#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/runtime/strfmt.h"
#include "common/webclient/client.h"
#include "common/webclient/url.h"

namespace fenwary::webclient::client {
namespace {

std::string Env(const char* upper, const char* lower) {
  const char* v = std::getenv(upper);
  // The upper-case name wins; when it is unset or empty, the lower-case name is read, and ""
  // results when both are unset.
  if (v == nullptr || *v == '\0') v = std::getenv(lower);
  return v == nullptr ? std::string() : std::string(v);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Only ASCII letters are lowered; every other byte passes through unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// An IPv4 or IPv6 address in network order; len 0 when `s` is no address.
struct IP {
  unsigned char b[16] = {};
  int len = 0;
};

IP ParseIP(const std::string& s) {
  IP ip;
  if (inet_pton(AF_INET, s.c_str(), ip.b) == 1) {
    ip.len = 4;
  } else if (inet_pton(AF_INET6, s.c_str(), ip.b) == 1) {
    ip.len = 16;
  }
  return ip;
}

bool IsLoopback(const IP& ip) {
  if (ip.len == 4) return ip.b[0] == 127;
  if (ip.len == 16) {
    static const unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::memcmp(ip.b, one, 16) == 0) return true;
    static const unsigned char v4mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(ip.b, v4mapped, 12) == 0 && ip.b[12] == 127;
  }
  return false;
}

bool InCIDR(const IP& ip, const IP& net, int bits) {
  // Addresses of different families never match, and the prefix length must fit the address (at
  // most 32 for IPv4, 128 for IPv6).
  if (ip.len != net.len || bits < 0 || bits > ip.len * 8) return false;
  for (int i = 0; i < bits; ++i) {
    // Bits are counted from the most significant bit of each byte: with bits 20, bytes 0 and 1 are
    // compared whole, then the top 4 bits of byte 2.
    const int mask = 0x80 >> (i % 8);
    if ((ip.b[i / 8] & mask) != (net.b[i / 8] & mask)) return false;
  }
  return true;
}

// Splits "host:port", "[v6]:port", "host" or "v6" of a NO_PROXY entry.
void SplitEntry(std::string_view e, std::string& host, std::string& port) {
  host.assign(e);
  port.clear();
  if (!e.empty() && e.front() == '[') {
    const size_t close = e.find(']');
    if (close != std::string_view::npos) {
      host.assign(e.substr(1, close - 1));
      if (close + 1 < e.size() && e[close + 1] == ':') port.assign(e.substr(close + 2));
    }
    return;
  }
  const size_t colon = e.rfind(':');
  // A single colon splits host and port; a text with two or more colons, such as "::1", is a bare
  // IPv6 address and stays whole with no port.
  if (colon != std::string_view::npos && e.find(':') == colon) {
    host.assign(e.substr(0, colon));
    port.assign(e.substr(colon + 1));
  }
}

// Whether NO_PROXY excludes host:port from proxying.
bool Excluded(const std::string& noProxy, const std::string& host, const std::string& port) {
  const IP ip = ParseIP(host);
  std::string_view rest(noProxy);
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    // Entries are trimmed of spaces and tabs and lowered; the caller passes `host` already
    // lowered.
    std::string entry = Lower(Trim(rest.substr(0, comma)));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    const size_t slash = entry.find('/');
    if (slash != std::string::npos) {
      const IP net = ParseIP(entry.substr(0, slash));
      // A CIDR entry can only match a host that is itself an address literal; a host name never
      // matches it.
      if (net.len != 0 && ip.len != 0 && InCIDR(ip, net, std::atoi(entry.c_str() + slash + 1))) return true;
      continue;
    }
    std::string eHost, ePort;
    SplitEntry(entry, eHost, ePort);
    // An entry with a port applies only to that port, which is the URL's own port or its scheme's
    // default.
    if (!ePort.empty() && ePort != port) continue;
    const IP eIP = ParseIP(eHost);
    if (eIP.len != 0) {
      if (ip.len == eIP.len && std::memcmp(ip.b, eIP.b, ip.len) == 0) return true;
      continue;
    }
    // "*.example.com" and ".example.com" match subdomains only;
    // "example.com" matches itself and its subdomains.
    if (eHost.rfind("*.", 0) == 0) eHost.erase(0, 1);
    if (eHost.empty()) continue;
    // Example: "example.com" becomes ".example.com" and matches "a.example.com" by suffix and
    // "example.com" itself; ".example.com" matches only "a.example.com".
    const bool matchSelf = eHost.front() != '.';
    if (matchSelf) eHost.insert(eHost.begin(), '.');
    if ((host.size() > eHost.size() && host.compare(host.size() - eHost.size(), eHost.size(), eHost) == 0) ||
        (matchSelf && host == eHost.substr(1))) {
      return true;
    }
  }
  return false;
}

}  // namespace

Result<std::string> ProxyFromEnvironment(const std::string& url) {
  auto parts = ParseURL(url);
  if (!parts.ok()) return parts.error();
  std::string proxy;
  if (parts->Scheme == "http") {
    proxy = Env("HTTP_PROXY", "http_proxy");
  } else if (parts->Scheme == "https") {
    proxy = Env("HTTPS_PROXY", "https_proxy");
  }
  // Without a variable for the scheme, or for any scheme other than http or https, the connection
  // is direct and NO_PROXY is not read.
  if (proxy.empty()) return std::string();
  const std::string host = Lower(parts->Host);
  if (host == "localhost" || IsLoopback(ParseIP(host))) return std::string();
  if (Excluded(Env("NO_PROXY", "no_proxy"), host, parts->PortOrDefault())) return std::string();
  // A proxy written without a scheme is an http proxy.
  auto p = ParseURL(proxy);
  if (!p.ok() || p->Host.empty() || proxy.find("://") == std::string::npos) {
    const std::string withScheme = "http://" + proxy;
    if (!ParseURL(withScheme).ok()) return Errorf("invalid proxy address %q", proxy);
    return withScheme;
  }
  return proxy;
}

}  // namespace fenwary::webclient::client
