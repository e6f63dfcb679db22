// The in-memory package catalogue: one PackageDetails record per package
// file, keyed by its absolute path (FileLocation), ordered by byte order of
// that key.
//
// There is one catalogue per process (GetCacheDb). Every operation is one
// transaction of the catalogue's store: writes are serialised (one writer at
// a time), reads work on a snapshot taken when they begin, never block and
// never see later commits. A caller's read-change-write sequence is not
// atomic; the last write wins. All operations are safe from any thread.
//
// Records go in and come out by value: the catalogue keeps its own copies.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "apimodel/gateway/records.h"
#include "common/runtime/error.h"
#include "common/runtime/sync.h"
#include "common/runtime/timeutil.h"

namespace fenwary::cache {

using gateway::PackageDetails;
using gateway::Transaction;
using PackageList = std::vector<PackageDetails>;

class CacheDb {
 public:
  virtual ~CacheDb() = default;

  // Inserts or replaces the record with the same FileLocation. Refused
  // (nothing changes) when FileLocation, Checksum or DownloadPath is empty.
  virtual Error AddPackageRecord(const PackageDetails& record, const Transaction& tx) = 0;
  // Removes the record with the record's FileLocation; an error when absent.
  virtual Error DeletePackageRecord(const PackageDetails& record, const Transaction& tx) = 0;
  // Status "Blacklisted", ascending FileLocation.
  virtual Result<PackageList> GetAllBlacklistedPackages() = 0;
  // Status "Downloaded", ascending FileLocation.
  virtual Result<PackageList> GetAllHostedPackages() = 0;
  // Not Deleted and last accessed before `before` (whole seconds), least
  // recently accessed first; limit -1 = all, >= 1 = at most that many,
  // 0 or other negatives = none.
  virtual Result<PackageList> GetAllOldPackages(int64_t limit, const Time& before) = 0;
  // Exact (case-sensitive) lookup. No record: no value and the error
  // "Package not found in db, file location : <location>".
  virtual Result<PackageDetails> GetPackageRecord(const std::string& fileLocation,
                                                  const Transaction& tx) = 0;
  // The same lookup without a copy: calls `fn` with the record and returns
  // true, or returns false without calling it where GetPackageRecord fails.
  // The reference is valid only during the call.
  virtual bool VisitPackageRecord(const std::string& fileLocation,
                                  const std::function<void(const PackageDetails&)>& fn) {
    auto rec = GetPackageRecord(fileLocation, Transaction{});
    if (!rec.ok()) return false;
    fn(rec.value());
    return true;
  }
  // Status "Downloading" and download started before `before` (whole seconds).
  virtual Result<PackageList> GetStaleDownloadingPackages(const Time& before) = 0;
  // Builds the store on the first call; later calls do nothing.
  virtual Error Init() = 0;
  // Loads every stored package row of the local database into the catalogue.
  virtual Error ReadFromLocalDB() = 0;
  // Same as AddPackageRecord (insert or replace), with its own error text.
  virtual Error UpdatePackageRecord(const PackageDetails& record, const Transaction& tx) = 0;
  // The write-back loop: sleeps the configured interval (60 s when it is
  // 0 or less), then writes the whole catalogue to the local database; never
  // returns.
  virtual void WriteToLocalDB() = 0;
  // The same loop, ending once `stop` is cancelled (checked between passes
  // and while sleeping).
  virtual void WriteToLocalDB(const CancelToken& stop) = 0;
  // The same loop with the interval of a newer configuration than the
  // catalogue's own (60 s when it is 0 or less).
  virtual void WriteToLocalDB(const CancelToken& stop, std::chrono::seconds interval) {
    (void)interval;
    WriteToLocalDB(stop);
  }
  // One write-back pass now. A crash inside the pass is logged and reported
  // as success, as the loop does.
  virtual Error WriteBackOnce() = 0;
  // Every record whose Checksum equals `checksumValue` (ASCII case
  // ignored: one digest in either case is one package) and whose
  // HashAlgorithm equals `hashAlgorithm` (any algorithm when that is empty),
  // ascending FileLocation. Served by a secondary index: O(log n + k).
  virtual Result<PackageList> GetPackageRecordsByChecksum(const std::string& checksumValue,
                                                          const std::string& hashAlgorithm) = 0;
};

using CacheDbPtr = std::shared_ptr<CacheDb>;

// The process-wide catalogue, built on first use with the process logger,
// the configuration current then and the process-wide local database.
CacheDbPtr GetCacheDb();

}  // namespace fenwary::cache
