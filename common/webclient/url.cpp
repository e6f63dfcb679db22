/*
 * URL helpers built on libcurl's URL handle. Each call makes a handle owned by UrlPtr and sets a
 * URL with CURLU_NON_SUPPORT_SCHEME so that any scheme parses. It then reads parts back through
 * Part. Parse failures become "parse <url>: <libcurl reason>" errors.
 */
#include "common/webclient/url.h"

#include <curl/curl.h>

#include <memory>

#include "common/runtime/strfmt.h"

namespace fenwary::webclient {
namespace {

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlPtr = std::unique_ptr<CURLU, UrlFree>;

// Returns "" for a part libcurl does not have. When present is given, it records whether the part
// exists, so an empty user is told apart from no user.
std::string Part(CURLU* u, CURLUPart what, unsigned flags, bool* present = nullptr) {
  char* v = nullptr;
  CURLUcode rc = curl_url_get(u, what, &v, flags);
  if (present) *present = rc == CURLUE_OK;
  std::string out = rc == CURLUE_OK && v ? std::string(v) : std::string();
  curl_free(v);
  return out;
}

Error ParseError(std::string_view url, CURLUcode rc) {
  return Errorf("parse %q: %s", url, curl_url_strerror(rc));
}

}  // namespace

std::string URLParts::HostPort() const {
  // Brackets come back for IPv6: Host "::1" with Port "8080" gives "[::1]:8080".
  std::string h = Host.find(':') != std::string::npos ? "[" + Host + "]" : Host;
  return Port.empty() ? h : h + ":" + Port;
}

std::string URLParts::PortOrDefault() const {
  if (!Port.empty()) return Port;
  if (Scheme == "https") return "443";
  if (Scheme == "http") return "80";
  return "";
}

Result<URLParts> ParseURL(std::string_view url) {
  UrlPtr u(curl_url());
  if (!u) return Error::New("out of memory");
  const std::string text(url);
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return ParseError(url, rc);
  URLParts p;
  p.Scheme = Part(u.get(), CURLUPART_SCHEME, 0);
  p.User = Part(u.get(), CURLUPART_USER, CURLU_URLDECODE, &p.HasUser);
  p.Password = Part(u.get(), CURLUPART_PASSWORD, CURLU_URLDECODE);
  p.Host = Part(u.get(), CURLUPART_HOST, 0);
  // libcurl returns an IPv6 host in brackets, so "[::1]" is stored as "::1".
  if (p.Host.size() >= 2 && p.Host.front() == '[' && p.Host.back() == ']') {
    p.Host = p.Host.substr(1, p.Host.size() - 2);
  }
  p.Port = Part(u.get(), CURLUPART_PORT, 0);
  p.Path = Part(u.get(), CURLUPART_PATH, 0);
  p.Query = Part(u.get(), CURLUPART_QUERY, 0);
  return p;
}

Result<std::string> ResolveReference(std::string_view base, std::string_view ref) {
  UrlPtr u(curl_url());
  if (!u) return Error::New("out of memory");
  const std::string b(base), r(ref);
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, b.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return ParseError(base, rc);
  rc = curl_url_set(u.get(), CURLUPART_URL, r.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return ParseError(ref, rc);
  return Part(u.get(), CURLUPART_URL, 0);
}

std::string StripQuery(std::string_view url) {
  const size_t cut = url.find_first_of("?#");
  return std::string(cut == std::string_view::npos ? url : url.substr(0, cut));
}

}  // namespace fenwary::webclient
