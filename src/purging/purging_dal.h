// Purging keeps the download folder in bounds: by age (the purge command),
// by size (after each download), and the deletion of single packages for
// the stale-download cleanup.
//
// A deleted package keeps its catalogue record, marked Deleted with the
// status "DoesNotExists". Files are removed only below the download folder
// that the record itself names (a record of an earlier folder is handled
// too), only as a package's own file (never a package folder or anything
// else): a record pointing elsewhere is marked without touching the file
// system. Blacklisted records hold no file; they are removed from the
// catalogue by age and beyond kMaxBlacklisted.
//
// Every deletion takes the record's location lock (PackageRecordLock),
// reads the record again under it and leaves it alone when it changed since
// it was selected or when a download of its package is registered or
// queued: a purge never acts on a stale snapshot.
//
// A purging object keeps only the configuration it was built with; build a
// new one (GetPurgingDal) to pick up a reload. All operations are safe from
// any thread. ForceCleanUp runs never overlap, process-wide; the other
// operations may overlap with each other and with a size purge.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "apimodel/gateway/records.h"
#include "common/logger/log.h"
#include "common/runtime/env.h"
#include "common/runtime/error.h"
#include "common/runtime/thread_annotations.h"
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
  // The purge by size that follows a download: as ForceCleanUp, never
  // deleting the package just kept at `completed`.
  virtual void ForceCleanUpAfter(const std::string& completed) {
    (void)completed;
    ForceCleanUp();
  }
  // Keeps at most kMaxBlacklisted blacklisted records, dropping the least
  // recently written first (logged once per call when any is dropped).
  virtual void LimitBlacklisted() {}
};

using PurgingDalPtr = std::shared_ptr<PurgingDal>;

// Blacklisted records kept at most.
inline constexpr size_t kMaxBlacklisted = 10000;

// True while a download of the package with this checksum is registered or
// queued.
using IsDownloadingFn = std::function<bool(const std::string& checksum)>;

// The lock of one catalogue location (striped, process-wide), taken by every
// read-change-write of a package record. Never hold two at once.
Mutex& PackageRecordLock(const std::string& fileLocation);

// A new purging object from the current configuration, the process logger
// and the process-wide catalogue (`PurgingFactoryImpl`).
PurgingDalPtr GetPurgingDal();

// A purging object on the given parts (tests, tools). A null `log` discards;
// a null `isDownloading` treats nothing as downloading; a null `env` is the
// real file system and clock.
PurgingDalPtr NewPurgingDal(model::ConfigPtr cfg, logger::LogPtr log, cache::CacheDbPtr db,
                            IsDownloadingFn isDownloading = nullptr, env::EnvPtr env = nullptr);

// The check against the process-wide downloading registry.
IsDownloadingFn RegistryIsDownloading();

}  // namespace fenwary::purging
