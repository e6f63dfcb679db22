// fenwary-apt-method: an apt transport ("fenwary+http", "fenwary+https")
// that fetches every file whose SHA-256 apt knows through the gateway.
//
// An item with "Expected-SHA256" (packages, indexes listed in a Release
// file) is asked of the gateway's "/download/" by its upstream URL (the URI
// without "fenwary+"), polled while the gateway downloads it, and written
// in place while its digest is computed; a mismatch leaves no file. Items
// without one (InRelease, Release) change in place upstream, so they are
// fetched from the mirror itself and never through the gateway.
//
// Configuration, from apt's own ("601 Configuration"):
//   Acquire::fenwary::Gateway     the gateway, http://HOST:PORT (required)
//   Acquire::fenwary::EndpointID  default: the machine id, else the host name
//   Acquire::fenwary::Fallback    "direct" (default): an unreachable gateway,
//                                 one that answers 5xx or has blacklisted
//                                 the file makes the method fetch the mirror
//                                 itself, still verified (so a file changed
//                                 on the mirror shows as a hash mismatch);
//                                 "none": the item fails
//   Acquire::fenwary::Timeout     longest wait for the gateway to have one
//                                 file (default 1h; "90s", "15m")
//
// Items are handled one at a time (no pipelining) on the calling thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include "common/runtime/error.h"
#include "tools/fenwary-apt-method/protocol.h"
#include "tools/fenwary-fetch/fetch.h"
#include "tools/fenwary-fetch/http_get.h"

namespace fenwary::aptmethod {

enum class Fallback { kDirect, kNone };

struct MethodConfig {
  std::string gateway;  // "http://host:port"; empty until configured
  std::string endpointId;
  std::string hostName;
  Fallback fallback = Fallback::kDirect;
  std::chrono::milliseconds timeout = std::chrono::hours(1);
};

// `defaults` with the "Acquire::fenwary::" items of a 601 message applied;
// an error names the item and what is wrong with it.
Result<MethodConfig> ParseConfig(const Message& configuration, MethodConfig defaults);

// "fenwary+http://m/debian/x" -> "http://m/debian/x".
Result<std::string> UpstreamURL(std::string_view uri);

struct DirectRequest {
  std::string url;
  std::string filename;
  std::string lastModified;  // time stamp of apt's copy, for If-Modified-Since
  int64_t maximumSize = 0;   // 0: no limit
};

struct DirectResult {
  int status = 0;  // the mirror's answer; 0 when none came
  fetch::NetFailure failure = fetch::NetFailure::kNone;
  std::string error;  // why, for a failure or a file that cannot be written
  bool tooBig = false;
  int64_t size = 0;
  std::string sha256;        // of the file written, for 200
  std::string lastModified;  // the mirror's "Last-Modified"
};

// How items are fetched: through the gateway (the shared client) or from
// the mirror.
class ItemFetcher {
 public:
  virtual ~ItemFetcher() = default;
  virtual fetch::Outcome ViaGateway(const fetch::Options& options, fetch::FetchEvents& events) = 0;
  // Writes `filename` only when the mirror answers 200.
  virtual DirectResult Direct(const DirectRequest& request, fetch::FetchEvents& events) = 0;
};

std::unique_ptr<ItemFetcher> NewItemFetcher();

class AptMethod {
 public:
  // `defaults` gives the endpoint ID and host name used unless configured.
  AptMethod(ItemFetcher& fetcher, MethodConfig defaults, std::ostream& out);

  // Announces the capabilities, then answers messages from `in` until it
  // ends; returns the process exit status.
  int Run(std::istream& in);

  void Send(const Message& m);

 private:
  void Configure(const Message& m);
  void Acquire(const Message& m);
  void Fail(const std::string& uri, const std::string& message, const std::string& reason = "",
            bool transient = false);
  void FromGateway(const std::string& uri, const std::string& filename, const fetch::Outcome& out);
  void FromMirror(const std::string& uri, const DirectRequest& req, const DirectResult& res);

  ItemFetcher& fetcher_;
  const MethodConfig defaults_;
  MethodConfig config_;
  std::string configError_;
  std::ostream& out_;
};

}  // namespace fenwary::aptmethod
