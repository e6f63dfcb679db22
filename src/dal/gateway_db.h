// The local database: the persistent copy of the package catalogue and the
// per-client statistics, in one SQLite file.
//
// There is one per process (GetGatewayDb). Every operation takes the local
// database's lock, opens the store, does its work, closes the store and
// releases the lock, so operations never overlap. Safe from any thread.
//
// Client requests are counted in memory (CountClientRequest) and written in
// batches (FlushClientStatistics): a served file does not wait for a
// database write. Every operation on client rows writes what is held first,
// so readers see each count as soon as it was made.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apimodel/gateway/records.h"
#include "common/runtime/error.h"

namespace fenwary::dal {

using gateway::ClientDetails;
using gateway::PackageDetails;
using gateway::Transaction;

// Text of the error SyncPackageRecords gives when the package table was
// written by something else since the caller's base generation.
inline constexpr std::string_view ErrStaleGeneration = "package table changed since the last write-back";
inline Error StaleGeneration() { return Error::New(ErrorKind::kStale, std::string(ErrStaleGeneration)); }

// The database file, relative to the working directory; its folder must exist.
inline constexpr std::string_view cSQLiteGatewayDbName = "../db/gateway_db.db";

class GatewayDb {
 public:
  virtual ~GatewayDb() = default;

  // Replaces every stored package row with `records`, in one transaction: on
  // failure the previous rows stay. A record whose insert fails is skipped.
  virtual Error AddAllPackageRecords(const std::vector<PackageDetails>& records,
                                     const Transaction& tx) = 0;
  // Inserts a client row; fails when the endpoint already has one.
  virtual Error AddClientStatistics(const ClientDetails& record) = 0;
  // Deletes every client row; an empty table is no error.
  virtual Error DeleteAllClientStats() = 0;
  virtual Result<std::vector<ClientDetails>> GetAllClientStatistics() = 0;
  // Every stored package row with a non-empty checksum.
  virtual Result<std::vector<PackageDetails>> GetAllPackageRecords(const Transaction& tx) = 0;
  // The endpoint's row; for a missing row an empty record (value() is set)
  // and the error "record not found" (IsNotFound).
  virtual Result<ClientDetails> GetClientStatistics(const std::string& endpointID) = 0;
  // Start-up rebuild: creates both tables, drops rows with an empty
  // checksum, fills in missing download paths.
  virtual Error Init() = 0;
  // Insert or replace by endpoint ID.
  virtual Error UpdateClientStatistics(const ClientDetails& record) = 0;

  // Write-back of the catalogue, incremental where it can be. Every change
  // of the package table gives it a new generation.
  //  - no base generation: replaces every stored package row with `changed`,
  //    exactly as AddAllPackageRecords does;
  //  - the generation this call returned last time, with no other write of
  //    the package table since: deletes the rows at `removed` and inserts or
  //    replaces `changed`, in one transaction;
  //  - any other base: the error ErrStaleGeneration (IsStale), nothing
  //    written.
  // Returns the table's new generation. On any failure the rows stay as
  // they were. Stand-ins that do not track generations may keep this
  // default: every write-back is then a whole one through
  // AddAllPackageRecords.
  virtual Result<uint64_t> SyncPackageRecords(const std::vector<PackageDetails>& changed,
                                              const std::vector<std::string>& removed,
                                              std::optional<uint64_t> baseGeneration) {
    (void)removed;
    if (baseGeneration) return StaleGeneration();
    if (auto err = AddAllPackageRecords(changed, Transaction{})) return err;
    return uint64_t{0};
  }
  // The package table's current generation (no database access).
  virtual uint64_t PackageGeneration() { return 0; }
  // Counts one request of `endpointID`: `bytes` more served, `when` its
  // latest request time (a new endpoint gets a row). Held in memory until
  // the next write of client rows; fails only when the memory bound is
  // reached and writing out what is held fails too (the count is then not
  // made). Stand-ins that do not hold counts read, change and write the row
  // at once.
  virtual Error CountClientRequest(const std::string& endpointID, int64_t bytes, Time when);
  // Writes the held counts to their rows in one transaction. When the
  // transaction fails they stay held for the next call and the error is
  // returned; a row whose statistics cannot be decoded keeps its text and
  // the counts meant for it are dropped (logged).
  virtual Error FlushClientStatistics() { return {}; }
  // Clears what a statistics report delivered, in one transaction, keeping
  // what was counted after the report was read: a row whose statistics still
  // equal the reported text is deleted; a row that grew since keeps only the
  // bytes counted after the report (and its latest request time); any other
  // row is left alone. "record not found" when none of the reported rows
  // exists any more (also for an empty report).
  // Stand-ins that do not keep client rows need not offer it.
  virtual Error DeleteReportedClientStats(const std::vector<ClientDetails>& reported) {
    (void)reported;
    return Error::New("DeleteReportedClientStats is not supported");
  }
};

using GatewayDbPtr = std::shared_ptr<GatewayDb>;

// The process-wide local database on cSQLiteGatewayDbName, built on first
// use with the process logger and the configuration current then.
GatewayDbPtr GetGatewayDb();

}  // namespace fenwary::dal
