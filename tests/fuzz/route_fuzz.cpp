// A package HTTP request as the server takes it (head parsed, target split
// and decoded), routed as the server routes it; a "/file/" request that is
// let through must name a path inside the download folder.
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "common/runtime/paths.h"
#include "src/server/file_path.h"
#include "src/server/router.h"

namespace {

namespace bhttp = boost::beast::http;
using namespace fenwary::server;

// Download folder the "/file/" route is checked against.
constexpr std::string_view kDownloadDir = "/srv/gateway/download";

bool InsideDownloadDir(const std::string& p) {
  // A path that Clean would change, such as one holding "//" or "..", is not counted as inside.
  if (p != fenwary::paths::Clean(p)) return false;
  // The separator check rejects a sibling like "/srv/gateway/downloads" that only shares the
  // prefix.
  return p == kDownloadDir || (p.size() > kDownloadDir.size() && p.starts_with(kDownloadDir) &&
                               p[kDownloadDir.size()] == '/');
}

void FileRoute(ResponseWriter& w, const Request& r) {
  const FileRequest f = FileRequestOf(r.Path);
  // A refused request gets 400 and no further check; only allowed ones must resolve inside the
  // folder.
  if (!FileAccessAllowed(kDownloadDir, f.toOpen)) {
    w.WriteHeader(400);
    return;
  }
  if (!InsideDownloadDir(fenwary::paths::Abs(f.toOpen))) __builtin_trap();
  w.WriteHeader(200);
}

const Router& Routes() {
  // Built once, on first call, and shared by every fuzz run.
  static const Router router = [] {
    Router r;
    r.Handle("/download/", [](ResponseWriter& w, const Request&) { w.WriteHeader(404); });
    r.Handle("/file/", FileRoute);
    r.Handle("/health", [](ResponseWriter& w, const Request&) { w.WriteHeader(200); });
    r.Handle("/", [](ResponseWriter& w, const Request&) { w.WriteHeader(501); });
    return r;
  }();
  return router;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bhttp::request_parser<bhttp::empty_body> parser;
  // A head larger than 64 KiB makes put fail, and the input is dropped.
  parser.header_limit(64 * 1024);
  // With eager off, put stops once the head is parsed, so no body is read.
  parser.eager(false);
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(data, size), ec);
  // Input that is not a complete request head is not routed.
  if (ec || !parser.is_header_done()) return 0;
  auto& msg = parser.get();
  Request req;
  req.Method = std::string(msg.method_string());
  req.Target = std::string(msg.target());
  if (!ParseTarget(req.Target, req.Path, req.RawQuery)) return 0;
  for (const auto& f : msg) req.Headers.Add(std::string(f.name_string()), std::string(f.value()));
  // A fixed remote address, since the parsed bytes carry none.
  req.RemoteAddr = "127.0.0.1:1";
  ResponseWriter w;
  Routes().ServeHTTP(w, req);
  return 0;
}
