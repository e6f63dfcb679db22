// One HTTP GET at a time on a reused libcurl easy handle (so polls of the
// gateway keep their connection). A body is either kept in the reply (small
// JSON replies) or handed to a sink as it arrives (files), so a file never
// sits in memory and is hashed while it is written.
//
// Not thread-safe: one session belongs to one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/runtime/header_fields.h"

namespace fenwary::fetch {

// How a request failed to produce a whole reply.
enum class NetFailure {
  kNone,
  kUnreachable,  // no connection: refused, no route, unknown host, connect time-out
  kTimedOut,     // connected, but the reply did not complete in time
  kAborted,      // a callback said stop
  kBroken,       // anything else: reset, cut short, malformed reply
};

using HeaderMap = text::HeaderFields;  // the last value of each name

struct HttpGet {
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  bool followRedirects = false;
  // Talk to the host directly even when the environment names a proxy.
  bool noProxy = false;
  std::chrono::milliseconds timeout{0};  // whole request; 0: none
  std::chrono::milliseconds connectTimeout{10000};
  std::chrono::seconds stallLimit{0};  // no byte for this long ends it; 0: never
  int64_t maxBytesPerSecond = 0;       // 0: no limit
  // Asked once the final head is in (or after the request when no body
  // came): true sends the body to `onData`, false keeps it in the reply.
  std::function<bool(int status, const HeaderMap& headers)> wantBody;
  // A piece of a wanted body; false stops the transfer (kAborted).
  std::function<bool(std::string_view piece)> onData;
  // About once a second and with each piece: bytes of the body so far and
  // the expected total (0 when unknown); false stops the transfer.
  std::function<bool(int64_t received, int64_t total)> onTick;
};

struct HttpReply {
  int status = 0;
  HeaderMap headers;
  std::string body;         // kept body, first 64 KiB
  std::string redirectUrl;  // absolute target of a redirect not followed
  NetFailure failure = NetFailure::kNone;
  std::string error;        // why, when failure is not kNone
};

class HttpSession {
 public:
  HttpSession();
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  HttpReply Get(const HttpGet& req);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace fenwary::fetch
