// Runs the package HTTP server alone for load tests: the download folder
// and port from the command line, no rate limit, client statistics kept in
// memory, log lines below WARN dropped. Stops on SIGINT or SIGTERM.
//
//   gw_server_bench <port> <downloadPath> [ioThreads]
#include <signal.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/logger/logger.h"
#include "src/server/http_server.h"

namespace {

using namespace fenwary;

class MemoryClients : public dal::GatewayDb {
 public:
  Error AddAllPackageRecords(const std::vector<gateway::PackageDetails>&,
                             const gateway::Transaction&) override {
    return {};
  }
  Error AddClientStatistics(const gateway::ClientDetails& r) override {
    return UpdateClientStatistics(r);
  }
  Error DeleteAllClientStats() override { return {}; }
  Result<std::vector<gateway::ClientDetails>> GetAllClientStatistics() override {
    return std::vector<gateway::ClientDetails>{};
  }
  Result<std::vector<gateway::PackageDetails>> GetAllPackageRecords(
      const gateway::Transaction&) override {
    return std::vector<gateway::PackageDetails>{};
  }
  Result<gateway::ClientDetails> GetClientStatistics(const std::string& id) override {
    std::lock_guard<std::mutex> l(mu_);
    auto it = rows_.find(id);
    if (it == rows_.end()) {
      return Result<gateway::ClientDetails>(gateway::ClientDetails{},
                                            Error::New("record not found"));
    }
    return it->second;
  }
  Error Init() override { return {}; }
  // No package rows here. (Declared without "override" so this builds
  // against database interfaces with and without the incremental sync.)
  Result<uint64_t> SyncPackageRecords(const std::vector<gateway::PackageDetails>&,
                                      const std::vector<std::string>&, std::optional<uint64_t>) {
    return uint64_t{0};
  }
  Error UpdateClientStatistics(const gateway::ClientDetails& r) override {
    std::lock_guard<std::mutex> l(mu_);
    rows_[r.EndpointId] = r;
    return {};
  }

 private:
  std::mutex mu_;
  std::map<std::string, gateway::ClientDetails> rows_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <port> <downloadPath> [ioThreads]\n", argv[0]);
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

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
  s.DBGatewayHandle = std::make_shared<MemoryClients>();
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
