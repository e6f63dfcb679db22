// The package server's route table and the chain every request passes.
//
//   "/download/"  rate-limited, `download` (left out while empty)
//   "/file/"      `file`, not rate-limited
//   "/health"     rate-limited, `health`
//   "/"           rate-limited, `notImplemented` (every other path)
//
// The router is wrapped by `middlewares{logging, cros}`, so `cros` runs
// first. The result is read-only: safe from any number of threads.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "src/server/http_message.h"
#include "src/server/rate_limiter.h"

namespace fenwary::server {

// An ordered list of middlewares; `apply` wraps with the first, then wraps
// the result with the second, and so on: the last one ends up outermost.
using Middleware = std::function<Handler(Handler)>;
struct middlewares {
  std::vector<Middleware> list;
  Handler apply(Handler h) const;
};

struct RouteHandlers {
  Handler download;
  Handler file;
  Handler health;
  Handler notImplemented;
  Middleware logging;
  Middleware cros;
};

// The whole request chain on `h`; the three limited routes share `limiter`,
// which lives as long as the chain.
Handler BuildRoutes(RouteHandlers h, std::shared_ptr<RateLimiter> limiter);

}  // namespace fenwary::server
