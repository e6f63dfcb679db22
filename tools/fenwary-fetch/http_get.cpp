/*
 * Performs one GET at a time on the libcurl easy handle owned by HttpSession, with libcurl's
 * header, body and progress callbacks all reaching a per-request Call. Header lines fill the
 * reply's header map, and each status line clears it, so only the last hop's head remains. The
 * first body piece triggers Decide, which asks wantBody once whether the body streams to onData or
 * is kept, capped at 64 KiB, in the reply. After the transfer, Get sorts libcurl's result into a
 * NetFailure, fills in the status and error text, and records the target of a redirect that was
 * not followed.
 */
#include "tools/fenwary-fetch/http_get.h"

#include <curl/curl.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace fenwary::fetch {
namespace {

constexpr size_t kKeptBodyLimit = 64 * 1024;

// Cuts leading spaces and tabs and trailing whitespace including CR and LF, since header lines
// arrive with their line ending.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// State of one request, reached from libcurl's callbacks.
struct Call {
  const HttpGet* req = nullptr;
  CURL* curl = nullptr;
  HttpReply* reply = nullptr;
  // Reset at each new status line, so the final head is asked about again.
  bool decided = false;
  bool streaming = false;
  int64_t received = 0;

  // Asks wantBody at most once per head; without a wantBody, every body is kept in the reply.
  void Decide() {
    if (decided) return;
    decided = true;
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    reply->status = static_cast<int>(code);
    streaming = req->wantBody && req->wantBody(reply->status, reply->headers);
  }
  // A missing, non-numeric or non-positive Content-Length reads as 0, the unknown total.
  int64_t Total() const {
    if (!reply->headers.Has("Content-Length")) return 0;
    const std::string v = reply->headers.Get("Content-Length");
    char* end = nullptr;
    const long long n = std::strtoll(v.c_str(), &end, 10);
    return end != v.c_str() && n > 0 ? n : 0;
  }
};

// libcurl calls this once per header line, status line included; returning anything other than the
// line length aborts the transfer.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* call = static_cast<Call*>(user);
  const std::string_view line(data, size * n);
  // Each hop (interim 1xx, followed redirects) starts a new head.
  if (line.rfind("HTTP/", 0) == 0) {
    if (call->streaming) return 0;  // a new head after a body went out: refuse
    // Clearing the body also drops text kept from a redirect response, so only the final hop's
    // body remains.
    call->reply->headers.clear();
    call->reply->body.clear();
    call->decided = false;
    return line.size();
  }
  const size_t colon = line.find(':');
  // Lines without a colon, such as the blank line ending a head, are skipped; a repeated name
  // keeps its last value.
  if (colon != std::string_view::npos) {
    call->reply->headers.Set(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
  }
  return line.size();
}

// A streamed piece goes to onData and adds to the received count before onTick sees it; if either
// callback returns false, CURL_WRITEFUNC_ERROR stops the transfer.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* call = static_cast<Call*>(user);
  const size_t len = size * n;
  call->Decide();
  if (call->streaming) {
    if (!call->req->onData(std::string_view(data, len))) return CURL_WRITEFUNC_ERROR;
    call->received += static_cast<int64_t>(len);
    if (call->req->onTick && !call->req->onTick(call->received, call->Total())) return CURL_WRITEFUNC_ERROR;
    return len;
  }
  std::string& body = call->reply->body;
  // E.g. a 100 KiB body keeps its first 65536 bytes; the full length is still returned, so libcurl
  // does not treat the cut as a write error.
  if (body.size() < kKeptBodyLimit) body.append(data, std::min(len, kKeptBodyLimit - body.size()));
  return len;
}

// A nonzero return makes libcurl stop with CURLE_ABORTED_BY_CALLBACK; a total is reported only
// once the body is known to stream.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* call = static_cast<Call*>(user);
  if (!call->req->onTick) return 0;
  return call->req->onTick(call->received, call->decided && call->streaming ? call->Total() : 0) ? 0 : 1;
}

NetFailure Classify(CURLcode code, CURL* curl) {
  switch (code) {
    case CURLE_OK:
      return NetFailure::kNone;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return NetFailure::kUnreachable;
    case CURLE_OPERATION_TIMEDOUT: {
      // A time-out before the connection stood is the same as no route.
      curl_off_t connected = 0;
      curl_easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &connected);
      return connected == 0 ? NetFailure::kUnreachable : NetFailure::kTimedOut;
    }
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_WRITE_ERROR:
      return NetFailure::kAborted;
    default:
      return NetFailure::kBroken;
  }
}

}  // namespace

struct HttpSession::Impl {
  CURL* curl = nullptr;
};

// curl_global_init runs once per process, before the first handle is made.
HttpSession::HttpSession() : impl_(std::make_unique<Impl>()) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  impl_->curl = curl_easy_init();
}

HttpSession::~HttpSession() {
  if (impl_->curl != nullptr) curl_easy_cleanup(impl_->curl);
}

HttpReply HttpSession::Get(const HttpGet& req) {
  HttpReply reply;
  CURL* curl = impl_->curl;
  // A failed curl_easy_init shows up as a broken transfer on every Get.
  if (curl == nullptr) {
    reply.failure = NetFailure::kBroken;
    reply.error = "cannot set up an HTTP transfer";
    return reply;
  }
  // Reset keeps the connection cache: polls reuse their connection.
  curl_easy_reset(curl);
  // call lives in this frame, and libcurl invokes the callbacks that use it only inside
  // curl_easy_perform.
  Call call{&req, curl, &reply};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  for (const auto& h : req.headers) headers = curl_slist_append(headers, h.c_str());

  curl_easy_setopt(curl, CURLOPT_URL, req.url.c_str());
  // Only http and https are allowed, for redirect targets too.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "fenwary-fetch");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, req.followRedirects ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  // An empty proxy string makes libcurl ignore proxy settings from the environment.
  if (req.noProxy) curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connectTimeout.count()));
  if (req.timeout.count() > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  if (req.stallLimit.count() > 0) {
    // Less than 1 byte per second for stallLimit seconds ends the transfer.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(req.stallLimit.count()));
  }
  if (req.maxBytesPerSecond > 0) {
    curl_easy_setopt(curl, CURLOPT_MAX_RECV_SPEED_LARGE, static_cast<curl_off_t>(req.maxBytesPerSecond));
  }
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &call);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &call);
  // libcurl's progress callback is off by default; turning it on lets onTick run between pieces.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &call);

  const CURLcode rc = curl_easy_perform(curl);
  curl_slist_free_all(headers);

  reply.failure = Classify(rc, curl);
  if (reply.failure != NetFailure::kNone) {
    reply.error = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    // A failed request still gets a status if a head arrived before the failure.
    if (reply.status == 0) {
      long code = 0;
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
      reply.status = static_cast<int>(code);
    }
    return reply;
  }
  // Covers replies with no body, such as a bare 404, so wantBody is still asked once.
  call.Decide();
  // libcurl gives the absolute target it would follow; it is kept only when following is off.
  if (!req.followRedirects && reply.status >= 300 && reply.status < 400) {
    char* target = nullptr;
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &target);
    if (target != nullptr) reply.redirectUrl = target;
  }
  return reply;
}

}  // namespace fenwary::fetch
