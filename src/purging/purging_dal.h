// Purging keeps the download folder in bounds: by age (the purge command),
// by size (after each download), and the deletion of single packages for
// the stale-download cleanup.
//
// A deleted package keeps its catalogue record, marked Deleted with the
// status "DoesNotExists". Nothing outside the configured download folder is
// ever removed: a path that is not strictly below it is refused.
//
// A purging object keeps only the configuration it was built with; build a
// new one (GetPurgingDal) to pick up a reload. All operations are safe from
// any thread. ForceCleanUp runs never overlap, process-wide; the other
// operations may overlap with each other and with a size purge (the
// catalogue serialises record writes, the last write wins).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "apimodel/gateway/records.h"
#include "common/logger/log.h"
#include "common/runtime/error.h"
#include "src/cache/cache_db.h"
#include "src/model/config.h"

namespace fenwary::purging {

class PurgingDal {
 public:
  virtual ~PurgingDal() = default;

  // Purge by age: every package not Deleted and not accessed within the
  // configured number of days, least recently accessed first. A package that
  // cannot be deleted is logged and skipped; only a failed catalogue query
  // is returned.
  virtual Error CleanUp() = 0;
  // Removes `path` and everything below it; a missing path is no error.
  // Refused unless the path lies strictly below the download folder.
  virtual Error DeleteFile(const std::string& path) = 0;
  // Removes the record's file, then marks `record` Deleted / "DoesNotExists"
  // and writes it to the catalogue. When the file cannot be removed (or lies
  // outside the download folder) `record` is left unchanged.
  virtual Error DeletePackage(gateway::PackageDetails& record) = 0;
  // Size of the download folder in whole MiB (rounded down).
  virtual Result<int64_t> DownloadDirSizeInMB() = 0;
  // Purge by size: deletes the least recently accessed package while the
  // folder is larger than the configured limit (a negative limit is none).
  // Logs its failures; a crash is caught and logged.
  virtual void ForceCleanUp() = 0;
};

using PurgingDalPtr = std::shared_ptr<PurgingDal>;

// A new purging object from the current configuration, the process logger
// and the process-wide catalogue (`PurgingFactoryImpl`).
PurgingDalPtr GetPurgingDal();

// A purging object on the given parts (tests, tools). A null `log` discards.
PurgingDalPtr NewPurgingDal(model::ConfigPtr cfg, logger::LogPtr log, cache::CacheDbPtr db);

}  // namespace fenwary::purging
