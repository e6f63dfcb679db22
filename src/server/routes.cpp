/*
 * Registers each handler on a shared Router, wraps three of them with the limiter, then wraps the
 * router in the middlewares. The final lambda captures the limiter, so the limiter outlives every
 * Limit wrapper that points to it.
 */
#include "src/server/routes.h"

#include "src/server/router.h"

namespace fenwary::server {

Handler middlewares::apply(Handler h) const {
  for (const auto& m : list) h = m(std::move(h));
  return h;
}

Handler BuildRoutes(RouteHandlers h, std::shared_ptr<RateLimiter> limiter) {
  auto router = std::make_shared<Router>();
  if (h.download) router->Handle("/download/", limiter->Limit(std::move(h.download)));
  router->Handle("/file/", std::move(h.file));
  router->Handle("/health", limiter->Limit(std::move(h.health)));
  router->Handle("/", limiter->Limit(std::move(h.notImplemented)));
  Handler routed = [router, limiter = std::move(limiter)](ResponseWriter& w, const Request& r) {
    router->ServeHTTP(w, r);
  };
  return middlewares{{std::move(h.logging), std::move(h.cros)}}.apply(std::move(routed));
}

}  // namespace fenwary::server
