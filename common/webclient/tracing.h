// The tracing step applied to every client the `client` module builds.
//
// Tracing is switched on for the process by the environment variable
// "TRACING_ENABLED" ("true" in any case), read each time a client is built.
// No tracing client is built in: a valid configuration keeps the
// given client; an invalid type is an error so the caller keeps its plain
// client.
#pragma once

#include <memory>
#include <string>

#include "common/runtime/error.h"

namespace fenwary::webclient {
namespace client {
class HTTPClient;
}

namespace tracing {

struct Config {
  std::string Type;  // "xray" is the only accepted value
  std::string HostPlatform;
  bool Enabled = false;
  std::string Address;
  std::string ServiceName;
  std::string ServiceVersion;
};

// The client to use for `client` under `config` (null means no tracing).
// Errors: "tracing type %s is not a valid option", "panic occurred: %v".
Result<std::shared_ptr<client::HTTPClient>> HTTPClient(std::shared_ptr<const Config> config,
                                                       std::shared_ptr<client::HTTPClient> client);

}  // namespace tracing
}  // namespace fenwary::webclient
