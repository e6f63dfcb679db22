// The package server's request chain on stub handlers: which handler each
// path reaches, which routes the limiter guards, and the middleware order.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "src/server/routes.h"

namespace fenwary::server {
namespace {

struct Chain {
  std::shared_ptr<std::vector<std::string>> trace = std::make_shared<std::vector<std::string>>();
  Handler handler;

  explicit Chain(bool withDownload, double maxPerSecond = 100) {
    auto named = [](std::string name) {
      return [name](ResponseWriter& w, const Request&) { w.Write(name); };
    };
    auto tracing = [t = trace](std::string name) -> Middleware {
      return [t, name](Handler next) -> Handler {
        return [t, name, next](ResponseWriter& w, const Request& r) {
          t->push_back(name);
          next(w, r);
        };
      };
    };
    RouteHandlers h;
    if (withDownload) h.download = named("download");
    h.file = named("file");
    h.health = named("health");
    h.notImplemented = named("notImplemented");
    h.logging = tracing("logging");
    h.cros = tracing("cros");
    // A clock that never moves: no bucket refills during a test.
    handler = BuildRoutes(std::move(h), std::make_shared<RateLimiter>(maxPerSecond, [] { return int64_t{0}; }));
  }

  ResponseWriter Serve(const std::string& path) const {
    Request r;
    r.Method = "GET";
    r.Path = path;
    r.RemoteAddr = "10.0.0.1:40000";
    ResponseWriter w;
    handler(w, r);
    return w;
  }
};

struct BuiltRouteCase {
  std::string path;
  bool withDownload;
  std::string handler;
  bool limited;
};

class BuildRoutesTest : public ::testing::TestWithParam<BuiltRouteCase> {};

TEST_P(BuildRoutesTest, RoutesAndLimits) {
  const BuiltRouteCase& c = GetParam();
  Chain chain(c.withDownload);
  ResponseWriter w = chain.Serve(c.path);
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Body(), c.handler);
  EXPECT_EQ(!w.Headers().Get("X-Rate-Limit-Limit").empty(), c.limited);
  // cros is outermost, then logging, then the router.
  EXPECT_EQ(*chain.trace, (std::vector<std::string>{"cros", "logging"}));
}

INSTANTIATE_TEST_SUITE_P(
    Table, BuildRoutesTest,
    ::testing::Values(BuiltRouteCase{"/download/", true, "download", true},
                      BuiltRouteCase{"/download/pkg", true, "download", true},
                      BuiltRouteCase{"/file/data/dl/MD5/abc/pkg.dmg", true, "file", false},
                      BuiltRouteCase{"/file/", true, "file", false},
                      BuiltRouteCase{"/health", true, "health", true},
                      BuiltRouteCase{"/", true, "notImplemented", true},
                      BuiltRouteCase{"/healthz", true, "notImplemented", true},
                      // Without a download handler its route is an unknown path.
                      BuiltRouteCase{"/download/pkg", false, "notImplemented", true},
                      BuiltRouteCase{"/file/x", false, "file", false}));

TEST(RouteLimiterTest, RefusesLimitedRoutesOnly) {
  Chain chain(true, 1);
  EXPECT_EQ(chain.Serve("/health").Status(), 200);
  ResponseWriter refused = chain.Serve("/health");
  EXPECT_EQ(refused.Status(), 429);
  EXPECT_EQ(refused.Body(), "You have reached maximum request limit.");
  EXPECT_EQ(chain.Serve("/download/a").Status(), 200);
  EXPECT_EQ(chain.Serve("/download/a").Status(), 429);
  // The file route is never limited; its redirect is not either.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(chain.Serve("/file/x").Status(), 200) << i;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(chain.Serve("/file").Status(), 301) << i;
}

}  // namespace
}  // namespace fenwary::server
