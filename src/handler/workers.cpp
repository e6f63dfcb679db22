/*
 * Wires the service's modules into the lifecycle's start-up steps and per-configuration loops.
 * DefaultWorkers fills the start-up steps with calls on the process's local database and
 * catalogue. Its Generation entry builds the process-wide parts on its first call and passes them
 * with each new configuration to BuildGeneration. BuildGeneration makes the purger, cleaner,
 * report queue, download manager and scrubber for that configuration and returns them as loops,
 * each a function that runs until its cancel token ends it.
 */
#include "src/handler/workers.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "common/logger/logger.h"
#include "common/runtime/paths.h"
#include "common/runtime/strfmt.h"
#include "src/app/app.h"
#include "src/cache/cache_db.h"
#include "src/cache/downloading_cache.h"
#include "src/cleanup/cleanup_dal.h"
#include "src/dal/gateway_db.h"
#include "src/downloadmanager/download_manager.h"
#include "src/downloadmanager/download_manager_impl.h"
#include "src/gatewayerror/gateway_error.h"
#include "src/gatewayerror/report_queue.h"
#include "src/purging/purging_dal.h"
#include "src/scrub/scrub.h"
#include "src/server/http_server.h"
#include "src/server/listener_handoff.h"

namespace fenwary::handler {
namespace {

// The parts every generation shares; made once per process.
struct ProcessParts {
  // Fields are filled in declaration order by the aggregate initialiser in DefaultWorkers;
  // reordering them changes which value lands where.
  logger::LogPtr log;
  dal::GatewayDbPtr db;
  cache::CacheDbPtr catalogue;
  cache::DownloadingCachePtr registry;
  Channel<std::string>* serveCounts;
  env::EnvPtr env;
  CancelToken stop;  // the process's
  downloadmanager::DownloadExecutorPtr downloads;
  // The package port's socket, from one generation's server to the next.
  std::shared_ptr<server::ListenerHandoff> listeners;
};

// Set in the environment, makes the first package HTTP server of the process
// crash once it has started listening, so that its restart can be observed.
constexpr const char* kServerCrashForTest = "FENWARY_GATEWAY_SERVER_CRASH_FOR_TEST";

// Called once per generation; everything made here lives only as long as the returned loops hold
// it, while the shared parts outlive every generation.
GenerationLoops BuildGeneration(const ProcessParts& parts, const model::ConfigPtr& cfg) {
  // The purge and the cleanup leave alone what the registry they were
  // handed shows as being downloaded.
  purging::PurgingDalPtr purger = purging::NewPurgingDal(
      cfg, parts.log, parts.catalogue,
      [registry = parts.registry](const std::string& checksum) {
        // A checksum counts as downloading when the registry lookup succeeds and yields a non-null
        // entry.
        auto entry = registry->GetEntry(checksum);
        return entry.ok() && entry.value() != nullptr;
      },
      parts.env);
  cleanup::IsDownloadingFn downloading = [registry = parts.registry](const std::string& checksum,
                                                                     const std::string& url) {
    // Stricter than the purger's test: the entry must also carry this exact URL, so a checksum
    // being fetched from another URL does not protect this one.
    auto entry = registry->GetEntry(checksum);
    return entry.ok() && entry.value() && entry.value()->HasUrl(url);
  };
  cleanup::CleanupDalPtr cleaner =
      cleanup::NewCleanupDal(cfg, parts.log, parts.catalogue, purger, downloading, parts.env);
  // Reports from background work go out in order without holding it up.
  gatewayerror::GatewayError agent;
  agent.Cfg = cfg;
  agent.Logger = parts.log;
  // The agent is captured by copy, so later changes to the local `agent` do not reach the queue;
  // SendError's result is dropped and failures surface only in the queue's own handling.
  auto reports = std::make_shared<gatewayerror::ReportQueue>(
      [agent](const std::string& msg, const std::string& tx) { (void)agent.SendError(msg, tx); }, parts.log);
  downloadmanager::Parts dmParts;
  dmParts.Cfg = cfg;
  dmParts.Logger = parts.log;
  dmParts.GatewayDbFactoryImpl = parts.catalogue;
  dmParts.PurgingFactoryImpl = purger;
  dmParts.downloader = downloader::GetDownloader(downloadmanager::DownloadClientConfig(), parts.env);
  dmParts.DownloadingCache = parts.registry;
  dmParts.Env = parts.env;
  dmParts.Stop = parts.stop;
  dmParts.Report = [reports](const std::string& msg, const std::string& tx) { reports->Post(msg, tx); };
  downloadmanager::DownloadManagerPtr dm = downloadmanager::NewDownloadManager(std::move(dmParts));
  // A folder the gateway cannot write is said at once, not at the first
  // download; everything else keeps running and answering.
  if (Error err = downloadmanager::CheckDownloadFolder(*parts.env, cfg->DownloadPath)) {
    const std::string msg = strfmt::Format(
        "download folder %s cannot be written, packages cannot be downloaded until it can: %v", cfg->DownloadPath,
        err);
    parts.log->Error(app::ServiceName, "DownloadFolderNotWritable", "%s", msg);
    reports->Post(strfmt::Format("%s : %s", "DownloadFolderNotWritable", msg), app::ServiceName);
  }

  GenerationLoops loops;
  loops.HTTPServer = [cfg, log = parts.log, db = parts.db, dm, catalogue = parts.catalogue, env = parts.env,
                      listeners = parts.listeners](const CancelToken& token) -> std::shared_ptr<void> {
    std::shared_ptr<server::HTTPServer> s = server::NewHTTPServer(cfg, log, db, dm, catalogue, env);
    s->Listeners = listeners;
    // Function-local static, so it is shared by every generation of the process. With the variable
    // unset it starts true and exchange returns true, so no crash is injected; with it set, only
    // the first server built sees false.
    static std::atomic<bool> crashed{std::getenv(kServerCrashForTest) == nullptr};
    if (!crashed.exchange(true)) {
      // A child token lets the injected stop end this server alone; the thread cancels it once
      // WaitFor returns, which is after 500 ms at most.
      CancelToken injected = token.Derive();
      std::thread stop([injected] {
        injected.WaitFor(std::chrono::milliseconds(500));
        injected.Cancel();
      });
      s->StartHTTPServer(injected);
      stop.join();
      // Throws only if the generation was not stopped meanwhile, so a real reload or shutdown
      // during the 500 ms is not reported as a crash.
      if (!token.Cancelled()) throw std::runtime_error("package HTTP server crash injected for test");
      return s;
    }
    s->StartHTTPServer(token);
    // Serving ends only with the token; anything else is a crash.
    if (!token.Cancelled() && s->ListeningPortForTest() != 0) {
      throw std::runtime_error("package HTTP server stopped serving");
    }
    return s;
  };
  // The interval is fixed from this configuration; a changed DBSyncTimeInSeconds takes effect only
  // with the next generation.
  loops.WriteBack = [catalogue = parts.catalogue, interval = std::chrono::seconds(cfg->DBSyncTimeInSeconds)](
                        const CancelToken& token) { catalogue->WriteToLocalDB(token, interval); };
  loops.ServeCounts = [dm, queue = parts.serveCounts](const CancelToken& token) {
    dm->UpdatePackageServeCount(*queue, token);
  };
  loops.Resume = [dm](const CancelToken&) { dm->ResumeDownloads(); };
  loops.Cleanup = [cleaner](const CancelToken& token) { cleaner->CleanStaleDownloads(token); };
  scrub::Parts scrubParts;
  scrubParts.Cfg = cfg;
  scrubParts.Logger = parts.log;
  scrubParts.Catalogue = parts.catalogue;
  scrubParts.Env = parts.env;
  scrubParts.IsDownloading = [registry = parts.registry](const std::string& checksum) {
    auto entry = registry->GetEntry(checksum);
    return entry.ok() && entry.value() != nullptr;
  };
  scrubParts.Report = [reports](const std::string& msg, const std::string& tx) { reports->Post(msg, tx); };
  // The scrubber's last-pass marker sits in the same directory as the SQLite database file.
  scrubParts.LastPassFile = paths::Join(paths::Dir(std::string(dal::cSQLiteGatewayDbName)), "scrub_last_pass");
  loops.Scrub = [scrubber = scrub::NewScrubber(std::move(scrubParts))](const CancelToken& token) {
    scrubber->Loop(token);
  };
  return loops;
}

}  // namespace

Workers DefaultWorkers(const CancelToken& processStop) {
  Workers w;
  w.InitLocalDB = [] { return dal::GetGatewayDb()->Init(); };
  w.InitCatalogue = [] { return cache::GetCacheDb()->Init(); };
  w.LoadCatalogue = [] { return cache::GetCacheDb()->ReadFromLocalDB(); };
  w.FlushCatalogue = [] {
    Error err = cache::GetCacheDb()->WriteBackOnce();
    // Client statistics still held in memory go with the catalogue.
    (void)dal::GetGatewayDb()->FlushClientStatistics();
    return err;
  };
  w.Generation = [processStop](const model::ConfigPtr& cfg) {
    // The process-wide parts, taken on the first generation's build.
    static const ProcessParts parts{logger::Get(),
                                    dal::GetGatewayDb(),
                                    cache::GetCacheDb(),
                                    cache::GetDownloadingCache(logger::Get()),
                                    &downloadmanager::ServeCountCh(),
                                    env::Env::Default(),
                                    processStop,
                                    downloadmanager::DefaultDownloadExecutor(processStop),
                                    server::ListenerHandoff::New(processStop)};
    return BuildGeneration(parts, cfg);
  };
  return w;
}

}  // namespace fenwary::handler
