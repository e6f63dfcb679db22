// Runs the package HTTP server alone for load tests: the download folder
// and port from the command line, no rate limit, client statistics in a
// local database file next to the download folder, log lines below WARN
// dropped. Stops on SIGINT or SIGTERM.
//
//   gw_server_bench <port> <downloadPath> [ioThreads]
#include <signal.h>

#include <cstdio>
#include <string>
#include <thread>

#include "common/runtime/stop_signals.h"
#include "common/logger/logger.h"
#include "common/runtime/paths.h"
#include "common/sqlite/sqlite.h"
#include "src/dal/gateway_db_impl.h"
#include "src/server/http_server.h"

using namespace fenwary;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <port> <downloadPath> [ioThreads]\n", argv[0]);
    return 2;
  }
  const sigset_t stop = BlockStopSignals();

  logger::Config lc;
  lc.Name = "server-bench";
  lc.Destination = logger::STDERR_DEST();
  lc.LogLevel = logger::WARN();
  auto log = logger::Create(lc);
  if (!log.ok()) {
    std::fprintf(stderr, "logger: %s\n", log.error().Text().c_str());
    return 1;
  }

  auto cfg = std::make_shared<model::Config>();
  cfg->Hostname = "127.0.0.1";
  cfg->Port = std::stoll(argv[1]);
  cfg->DownloadPath = argv[2];
  cfg->MaxConcurrentRequests = 0;

  server::HTTPServer s;
  s.Cfg = cfg;
  s.Logger = log.value();
  s.DBGatewayHandle = dal::NewGatewayDb(
      s.Logger, sqlite::NewService(sqlite::Config{paths::Join(paths::Dir(argv[2]), "gateway_db.db")}),
      cfg);
  if (Error err = s.DBGatewayHandle->Init()) {
    std::fprintf(stderr, "local database: %s\n", err.Text().c_str());
    return 1;
  }
  if (argc > 3) s.Settings.ioThreads = std::stoi(argv[3]);

  CancelToken ctx = CancelToken::Root();
  std::thread waiter([&] {
    int sig = 0;
    sigwait(&stop, &sig);
    ctx.Cancel();
  });
  s.StartHTTPServer(ctx);
  if (!ctx.Cancelled()) {
    // Listening failed (already logged); release the signal thread.
    kill(getpid(), SIGTERM);
    waiter.join();
    return 1;
  }
  waiter.join();
  return 0;
}
