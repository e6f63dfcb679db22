/*
 * Builds checked requests and drains response bodies into memory.
 */
#include "common/webclient/http.h"

#include "common/runtime/strfmt.h"
#include "common/runtime/text.h"
#include "common/webclient/url.h"

namespace fenwary::webclient {
// An empty method becomes GET; any byte outside the HTTP token set, such as a space in "GET ",
// refuses the request.
Result<Request> NewRequest(std::string method, std::string url) {
  if (method.empty()) method = "GET";
  for (unsigned char c : method) {
    if (!text::IsTokenChar(c)) return Errorf("invalid method %q", method);
  }
  auto parts = ParseURL(url);
  if (!parts.ok()) return parts.error();
  if (parts->Scheme != "http" && parts->Scheme != "https") {
    return Errorf("unsupported protocol scheme %q", parts->Scheme);
  }
  if (parts->Host.empty()) return Errorf("http: no Host in request URL");
  Request r;
  r.Method = std::move(method);
  r.URL = std::move(url);
  return r;
}

Result<std::string> Response::ReadAll() {
  std::string out;
  char buf[16384];
  for (;;) {
    // Reads 16 KiB chunks until Read returns 0; a failing read returns its error and drops the
    // bytes gathered so far.
    auto n = Body->Read(buf, sizeof buf);
    if (!n.ok()) return n.error();
    if (n.value() == 0) return out;
    out.append(buf, n.value());
  }
}

}  // namespace fenwary::webclient
