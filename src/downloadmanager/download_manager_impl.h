// Building a download manager from explicit parts (tests, tools), the web
// client settings of its download service, and the per-location lock that
// every read-change-write of a package record in this module takes.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/downloader/downloader.h"
#include "common/logger/log.h"
#include "common/runtime/env.h"
#include "common/webclient/webclient.h"
#include "src/cache/cache_db.h"
#include "src/cache/downloading_cache.h"
#include "src/downloadmanager/download_manager.h"
#include "src/downloadmanager/executor.h"
#include "src/model/config.h"
#include "src/purging/purging_dal.h"

namespace fenwary::downloadmanager {

// The parts of a download manager (`downloadManager`'s fields).
struct Parts {
  model::ConfigPtr Cfg;
  logger::LogPtr Logger;
  cache::CacheDbPtr GatewayDbFactoryImpl;
  purging::PurgingDalPtr PurgingFactoryImpl;  // may be null: no purge after a download
  downloader::ServicePtr downloader;
  cache::DownloadingCachePtr DownloadingCache;
  // Where StartDownload and ResumeDownloads run downloads; null: the
  // process-wide executor, its limit set from Cfg.
  DownloadExecutorPtr Executor;
  // Cancelled when the process stops: pauses between attempts end at once
  // and no further attempt starts.
  CancelToken Stop = CancelToken::Root();
  // File system and clock; null: the real ones.
  env::EnvPtr Env;
  // Sends an error report ("<code> : <message>") to the agent core without
  // waiting; null: none is sent.
  std::function<void(const std::string& errorMsg, const std::string& transactionID)> Report;
};

DownloadManagerPtr NewDownloadManager(Parts parts);

// The web client of package downloads: pooled TLS client with certificate
// checks, no overall time limit, and a one-minute limit on a body (or a
// connection and response head) that makes no progress.
webclient::ClientConfig DownloadClientConfig();

// Whether packages can be written below `downloadPath`: the folder is
// created when missing and a probe file is written and removed in it.
Error CheckDownloadFolder(env::Env& env, const std::string& downloadPath);

// The lock of one catalogue location, shared with purging and cleanup.
using purging::PackageRecordLock;

}  // namespace fenwary::downloadmanager
