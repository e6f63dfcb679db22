// URL helpers of the web client (parsing with libcurl's URL parser, so the
// client reads a URL exactly as the transport will).
#pragma once

#include <string>
#include <string_view>

#include "common/runtime/error.h"

namespace fenwary::webclient {

struct URLParts {
  std::string Scheme;    // lower case
  std::string User;      // decoded; HasUser tells an empty user from none
  std::string Password;  // decoded
  bool HasUser = false;
  std::string Host;      // without brackets for IPv6
  std::string Port;      // as written; "" when absent
  std::string Path;      // "" or starting with "/"
  std::string Query;     // without "?"
  // Host, with ":port" when the URL names one ("[::1]:8080" for IPv6).
  std::string HostPort() const;
  // Port, or the scheme's default (80, 443) when absent.
  std::string PortOrDefault() const;
};

// Parses an absolute URL with any scheme.
Result<URLParts> ParseURL(std::string_view url);
// Resolves `ref` (absolute or relative) against the absolute URL `base`.
Result<std::string> ResolveReference(std::string_view base, std::string_view ref);
// `url` without its query ("?..." up to any fragment) and fragment.
std::string StripQuery(std::string_view url);

}  // namespace fenwary::webclient
