// HTTP request and response values of the web client.
//
// A `Request` is a plain value (method, URL, headers, a small body and an
// optional per-request redirect policy). A `Response` owns its body reader:
// the body streams from the connection as it is read, so a body of any size
// never sits in memory. Read the body to its end or close it (destroying the
// response closes it); a body read to its end gives its connection back to
// the client's pool. A response and its body belong to one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/runtime/error.h"
#include "common/runtime/header_fields.h"
#include "common/runtime/text.h"

namespace fenwary::webclient {

using text::CanonicalHeaderKey;

// Header fields in arrival order, names in canonical form (the shared
// container, set to canonical names). Look-ups ignore case.
class Headers : public text::HeaderFields {
 public:
  Headers() : HeaderFields(Names::Canonical) {}
};

struct Request;

// Called before each redirect is followed with the next request (which it
// may change, e.g. to set headers) and the requests made so far, oldest
// first. A returned error stops the chain.
using RedirectPolicy = std::function<Error(Request& next, const std::vector<Request>& via)>;

struct Request {
  std::string Method = "GET";
  std::string URL;
  Headers Header;
  std::string Body;  // sent as is; empty for no body
  // Redirect policy for this request only; wins over the client's policy.
  RedirectPolicy CheckRedirect;
};

// A request for an absolute "http" or "https" URL; other schemes and
// unparsable URLs are refused.
Result<Request> NewRequest(std::string method, std::string url);

// Streams a response body.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Up to `n` bytes into `buf`; 0 at the end of the body. A transport failure
  // (reset, time-out, truncated body) is an error.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // Stops the transfer; later reads return 0. Idempotent.
  virtual void Close() = 0;
};

struct Response {
  int StatusCode = 0;
  std::string Status;  // status line text after the protocol: "200 OK"
  std::string Proto;   // "HTTP/1.1"
  webclient::Headers Header;
  // From "Content-Length"; -1 when unknown (also after gzip decoding).
  int64_t ContentLength = -1;
  // The body was gzip-decoded by the client ("Content-Encoding" and
  // "Content-Length" are then removed from Header).
  bool Uncompressed = false;
  std::unique_ptr<BodyReader> Body;  // never null
  // The request that produced this response: the last hop of a redirect chain.
  webclient::Request Request;

  // Reads the whole body (for small bodies only).
  Result<std::string> ReadAll();
};

using ResponsePtr = std::unique_ptr<Response>;

using text::StatusText;

}  // namespace fenwary::webclient
