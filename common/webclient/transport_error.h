// The one mapping from libcurl failures to the cause texts of the web
// client's transport errors. Internal to the web client; public for tests.
#pragma once

#include <curl/curl.h>

#include <string>

namespace fenwary::webclient::client {

enum class TransferPhase {
  kConnecting,        // no TCP connection yet (to the server or the proxy)
  kHandshake,         // TCP connected; TLS or proxy tunnel not done
  kAwaitingHeaders,   // request sent; no complete response head yet
  kReadingBody,       // response head received
};

struct TransportFailure {
  CURLcode code = CURLE_OK;
  long osErrno = 0;       // CURLINFO_OS_ERRNO
  std::string detail;     // libcurl's error buffer
  std::string target;     // host:port of the server ("[v6]:port")
  std::string remote;     // address:port actually tried, when known
  std::string host;       // the server's host name
  std::string scheme;     // of the request URL
  bool viaProxy = false;
  std::string proxyHost;  // proxy host name
  std::string proxy;      // proxy host:port
  long connectCode = 0;   // status of a refused CONNECT, 0 when none
  TransferPhase phase = TransferPhase::kConnecting;
};

// Cause text, e.g. "dial tcp 127.0.0.1:1: connect: connection refused".
std::string TransportCause(const TransportFailure& f);

}  // namespace fenwary::webclient::client
