// The stale-download cleanup: a background loop that finds catalogue
// records still "Downloading" long after their download started and deletes
// them through purging, so that a later request starts a fresh download.
//
// The stale period is downloadRetry x downloadRetryDelayInSeconds seconds of
// the configuration the object was built with; a pass deletes the records
// whose download started more than the stale period minus 30 seconds ago
// (whole seconds). A record whose checksum and URL are in the downloading
// registry at that moment is still being downloaded and is left alone,
// whatever its age.
//
// Each reload builds a new object and starts another loop; the loops of
// earlier configurations keep running. Safe from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/logger/log.h"
#include "common/runtime/env.h"
#include "common/runtime/error.h"
#include "common/runtime/sync.h"
#include "src/cache/cache_db.h"
#include "src/model/config.h"
#include "src/purging/purging_dal.h"

namespace fenwary::cleanup {

// True while a download of `url` for `checksum` is running.
using IsDownloadingFn = std::function<bool(const std::string& checksum, const std::string& url)>;

class CleanupDal {
 public:
  virtual ~CleanupDal() = default;

  // Writes the configuration record as one line to standard output, then
  // sleeps one stale period (60 seconds when it is 0 or less) and runs a
  // pass, over and over. Never returns.
  virtual void CleanStaleDownloads() = 0;
  // The same loop, returning once `stop` is cancelled (checked while
  // sleeping, so a running pass is finished first).
  virtual void CleanStaleDownloads(const CancelToken& stop) = 0;
  // One pass now, as the loop runs it: a crash inside is logged and counts
  // as success; a failed catalogue query is returned.
  virtual Error RunPassForTest() = 0;
};

using CleanupDalPtr = std::shared_ptr<CleanupDal>;

// A new cleanup object from the current configuration, the process logger,
// the process-wide catalogue, a new purging object and the process-wide
// downloading registry.
CleanupDalPtr GetCleanupDal();

// A cleanup object on the given parts (tests, tools). A null `log`
// discards; a null `isDownloading` treats nothing as running; a null `env`
// sleeps and reads the time for real.
CleanupDalPtr NewCleanupDal(model::ConfigPtr cfg, logger::LogPtr log, cache::CacheDbPtr db,
                            purging::PurgingDalPtr purging, IsDownloadingFn isDownloading,
                            env::EnvPtr env = nullptr);

// The check against the process-wide downloading registry.
IsDownloadingFn RegistryIsDownloading();

}  // namespace fenwary::cleanup
