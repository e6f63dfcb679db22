/*
 * Implements GatewayDb over a store service that Frame opens and closes around each operation, all
 * under one mutex. Package rows are replaced whole by addAll, which deletes every row with a
 * non-empty checksum and inserts the new list, or changed piecemeal by SyncPackageRecords. Every
 * write of the package table bumps a generation counter, so a piecemeal sync based on an older
 * generation is refused. Client statistics are one row per endpoint, whose Statistics text is
 * decoded and re-encoded with GetStatistics and SetStatistics. Init creates both tables, reloads
 * the packages, fills in empty download paths and rebuilds the package table in one transaction,
 * with one more run if it crashes.
 */
#include "src/dal/gatewaydb.h"

#include <mutex>

#include "common/runtime/crash.h"
#include "common/runtime/strfmt.h"
#include "src/dal/mappings.h"
#include "src/utils/utils.h"

namespace fenwary::dal {
namespace {

// Passed as the logger's first argument for this class's errors.
constexpr std::string_view kTx = "GATEWAY-PLUGIN";
// Repeated runs of Init after a crash.
constexpr int kInitCrashRetries = 1;

using sqlite::List;
using sqlite::Rec;

class gatewaydb final : public GatewayDb {
 public:
  gatewaydb(logger::LogPtr log, sqlite::ServicePtr svc, model::ConfigPtr cfg)
      : logger_(std::move(log)), dbService_(std::move(svc)), cfg_(std::move(cfg)) {}

  // The generation is bumped before the write, so even a replace that fails makes any base
  // generation handed out earlier stale.
  Error AddAllPackageRecords(const std::vector<PackageDetails>& records, const Transaction&) override {
    std::lock_guard<std::mutex> l(mu_);
    ++generation_;
    return Frame([&] { return addAll(records); });
  }

  // Without a base generation this is a full replace with `changed`. With one, it must equal the
  // current generation. For example, a caller reads 4 and AddAllPackageRecords then moves it to 5,
  // so a sync based on 4 is refused. A success returns the new generation, which the caller passes
  // as the base next time.
  Result<uint64_t> SyncPackageRecords(const std::vector<PackageDetails>& changed,
                                      const std::vector<std::string>& removed,
                                      std::optional<uint64_t> baseGeneration) override {
    std::lock_guard<std::mutex> l(mu_);
    if (!baseGeneration) {
      ++generation_;
      if (auto err = Frame([&] { return addAll(changed); })) return err;
      return generation_;
    }
    if (*baseGeneration != generation_) return Error::New(std::string(ErrStaleGeneration));
    Error err = Frame([&] {
      return dbService_->InTransaction([&]() -> Error {
        PackageDetails key;
        for (const auto& loc : removed) {
          if (loc.empty()) continue;  // an empty key would select every row
          key.FileLocation = loc;
          // The key record carries only FileLocation, the package table's primary key column.
          if (auto e = dbService_->Delete(Rec(key))) return Errorf("Failed to delete packages: %v. Error %v", removed, e);
        }
        for (const auto& rec : changed) {
          if (auto e = dbService_->Update(Rec(rec))) return Errorf("Failed to save packages: %v. Error %v", changed, e);
        }
        return {};
      });
    });
    ++generation_;  // also after a failure, so the next write-back is a whole one
    if (err) return err;
    return generation_;
  }

  // Callers keep this value and pass it back as SyncPackageRecords' base generation.
  uint64_t PackageGeneration() override {
    std::lock_guard<std::mutex> l(mu_);
    return generation_;
  }

  Error AddClientStatistics(const ClientDetails& record) override {
    std::lock_guard<std::mutex> l(mu_);
    return Frame([&] { return dbService_->Add(Rec(record)); });
  }

  Error DeleteAllClientStats() override {
    std::lock_guard<std::mutex> l(mu_);
    return Frame([&]() -> Error {
      if (auto err = dbService_->Delete(Rec(ClientDetails{}))) {
        return Errorf("Failed to delete client stats, Error: %v", err);
      }
      return {};
    });
  }

  Result<std::vector<ClientDetails>> GetAllClientStatistics() override {
    std::lock_guard<std::mutex> l(mu_);
    return Frame([&]() -> Result<std::vector<ClientDetails>> {
      std::vector<ClientDetails> out;
      if (auto err = dbService_->Get(-1, List(out))) return Errorf("Failed to fetch client stats, Error: %v", err);
      return out;
    });
  }

  Result<std::vector<PackageDetails>> GetAllPackageRecords(const Transaction&) override {
    std::lock_guard<std::mutex> l(mu_);
    return Frame([&] { return getAllPackages(); });
  }

  Result<ClientDetails> GetClientStatistics(const std::string& endpointID) override {
    std::lock_guard<std::mutex> l(mu_);
    return Frame([&]() -> Result<ClientDetails> {
      ClientDetails rec;
      Error err = dbService_->GetWhere(1, "endpoint_id  == ?", endpointID, Rec(rec));
      // The result holds both an empty record and the error, so callers must check ok() rather
      // than the value.
      if (err) return Result<ClientDetails>(ClientDetails{}, err);
      return rec;
    });
  }

  Error UpdateClientStatistics(const ClientDetails& record) override {
    std::lock_guard<std::mutex> l(mu_);
    return Frame([&] { return dbService_->Update(Rec(record)); });
  }

  // In one transaction, each reported row is deleted if its stored Statistics text is unchanged.
  // Otherwise the reported bytes are subtracted, which keeps what was counted since the report.
  // For example, with 300 reported and 500 now stored, the row is kept with 200. Endpoints with no
  // row are skipped. The call reports not-found only when none of them had a row.
  Error DeleteReportedClientStats(const std::vector<ClientDetails>& reported) override {
    std::lock_guard<std::mutex> l(mu_);
    return Frame([&]() -> Error {
      bool anyFound = false;
      Error err = dbService_->InTransaction([&]() -> Error {
        for (const auto& sent : reported) {
          ClientDetails now;
          Error readErr = dbService_->GetWhere(1, "endpoint_id  == ?", sent.EndpointId, Rec(now));
          if (readErr.Contains(sqlite::ErrRecordNotFound)) continue;
          if (readErr) return readErr;
          anyFound = true;
          if (now.Statistics == sent.Statistics) {
            // An explicit key condition: the store's delete of a record with
            // an empty key would take every row.
            if (auto e = dbService_->DeleteWhere("endpoint_id = ?", sent.EndpointId, Rec(ClientDetails{}))) return e;
            continue;
          }
          auto was = sent.GetStatistics();
          auto is = now.GetStatistics();
          // A row whose statistics do not decode, or whose stored total is below the reported one,
          // is left as it is rather than going negative.
          if (!was.ok() || !is.ok() || is->TotalBytesServed < was->TotalBytesServed) continue;
          gateway::ClientStatistics rest = is.value();
          // Only TotalBytesServed shrinks; the stored last-request time is kept.
          rest.TotalBytesServed -= was->TotalBytesServed;
          if (auto e = now.SetStatistics(rest)) return e;
          if (auto e = dbService_->Update(Rec(now))) return e;
        }
        return {};
      });
      if (err) return Errorf("Failed to delete client stats, Error: %v", err);
      if (!anyFound) return Error::New(std::string(sqlite::ErrRecordNotFound));
      return {};
    });
  }

  // Guard reports whether the body finished. On a crash, the handler logs the trace and sets the
  // error. With kInitCrashRetries at 1 there are at most two runs: run 0 crashes, 0 < 1, so the
  // loop goes on. If run 1 crashes too, its crash error is returned.
  Error Init() override {
    for (int run = 0;; ++run) {
      Error result;
      bool finished = Guard(
          [&] {
            std::unique_lock<std::mutex> l(mu_);
            // The store is closed again if a crash leaves it open.
            struct CloseOnUnwind {
              sqlite::Service& s;
              bool armed = true;
              ~CloseOnUnwind() {
                // The close error is dropped because a crash is already being reported.
                if (armed) (void)s.Close();
              }
            } guard{*dbService_};
            result = init();
            // After a normal return the Frames inside init have already closed the store.
            guard.armed = false;
          },
          [&](const std::string& what, const std::string& stack) {
            if (logger_) {
              logger_->Error(kTx, "InitFailed", "init: crashed with : %v error and trace is : %s", what, stack);
            }
            result = Errorf("init: crashed with : %v error", what);
          });
      if (finished || run >= kInitCrashRetries) return result;
    }
  }

 private:
  // Open, work, close; the store's open error is returned unchanged and a
  // close failure is only logged.
  template <class Fn>
  auto Frame(Fn&& work) -> decltype(work()) {
    // When opening fails the work is not run and no close is attempted.
    if (auto err = dbService_->Init()) return err;
    auto result = work();
    // The store is closed whether or not the work failed; a close failure never replaces the
    // work's result.
    CloseStore();
    return result;
  }

  void CloseStore() {
    if (auto err = dbService_->Close()) {
      if (logger_) {
        logger_->Error(kTx, "FailedToCloseCnnection", "failed to close connection for %s storage; %+v",
                       cSQLiteGatewayDbName, err);
      }
    }
  }

  // Only rows with a non-empty checksum are read, so rows without a checksum never reach callers.
  Result<std::vector<PackageDetails>> getAllPackages() {
    std::vector<PackageDetails> out;
    if (auto err = dbService_->GetWhere(-1, "checksum  != ?", std::string(), List(out))) {
      return Errorf("Failed to get package. Error %v", err);
    }
    return out;
  }

  // Delete and insert inside the caller's transaction, or in one of its own.
  Error addAll(const std::vector<PackageDetails>& records) {
    Error bodyErr;
    Error err = dbService_->InTransaction([&]() -> Error {
      // Rows with an empty checksum survive the clear.
      if (auto e = dbService_->DeleteWhere("checksum != ?", std::string(), Rec(PackageDetails{}))) {
        bodyErr = Errorf("Failed to delete packages: %v. Error %v", records, e);
        return bodyErr;
      }
      if (auto e = dbService_->AddAll(List(records))) {
        bodyErr = Errorf("Failed to save packages: %v. Error %v", records, e);
        return bodyErr;
      }
      return {};
    });
    // The body's errors are already wrapped; only a failure of the transaction itself is wrapped
    // here.
    if (err && !bodyErr) return Errorf("Failed to save packages: %v. Error %v", records, err);
    return err;
  }

  Error init() {
    ++generation_;  // the rebuild rewrites the package table, even when it fails half-way
    // 1-2: both tables exist with at least their current columns.
    if (auto err = Frame([&] { return dbService_->CreateTable(Rec(PackageDetails{})); })) {
      return Errorf("failed to Create Table PackageDetails table not exist case, Error: %+v", err);
    }
    if (auto err = Frame([&] { return dbService_->CreateTable(Rec(ClientDetails{})); })) {
      return Errorf("failed to Create Table ClientDetails, Error: %+v", err);
    }
    // 3-4: the stored packages, with missing download paths filled in.
    auto recs = Frame([&] { return getAllPackages(); });
    // Each step runs in its own Frame, so the store is opened and closed between steps.
    if (!recs.ok()) return Errorf("failed to load records into memory, Error: %+v", recs.error());
    // With no configuration an empty download path is passed.
    std::vector<PackageDetails> records =
        utils::UpdateEmptyDownloadPath(cfg_ ? cfg_->DownloadPath : std::string(), std::move(recs.value()));
    // 5-7: drop, re-create and refill the package table as one transaction,
    // so an interruption keeps the previous table.
    Error stepErr;
    Error err = Frame([&] {
      return dbService_->InTransaction([&]() -> Error {
        // The table name comes from the same mapping that CreateTable uses.
        std::string sql = strfmt::Format("DROP TABLE %s", sqlite::Mapping<PackageDetails>::Table().name);
        if (auto e = dbService_->Execute(Rec(PackageDetails{}), sql, {})) {
          Error dropErr = Errorf("Failed to drop table : %s. Error %v", sql, e);
          stepErr = Errorf("failed to drop table into memory, Error: %+v", dropErr);
          return stepErr;
        }
        if (auto e = dbService_->CreateTable(Rec(PackageDetails{}))) {
          stepErr = Errorf("failed to Create Table PackageDetails, Error: %+v", e);
          return stepErr;
        }
        if (auto e = addAll(records)) {
          stepErr = Errorf("failed to add memory records in PackageDetails, Error: %+v", e);
          return stepErr;
        }
        return {};
      });
    });
    // Same split as addAll: step errors come wrapped, transaction errors are wrapped here.
    if (err && !stepErr) return Errorf("failed to add memory records in PackageDetails, Error: %+v", err);
    return err;
  }

  // May be null; every use checks it first.
  logger::LogPtr logger_;
  sqlite::ServicePtr dbService_;  // opened and closed under mu_
  model::ConfigPtr cfg_;
  std::mutex mu_;  // one open-work-close sequence at a time
  uint64_t generation_ = 0;  // guarded by mu_: bumped by every write of the package table
};

}  // namespace

GatewayDbPtr NewGatewayDb(logger::LogPtr log, sqlite::ServicePtr store, model::ConfigPtr cfg) {
  return std::make_shared<gatewaydb>(std::move(log), std::move(store), std::move(cfg));
}

}  // namespace fenwary::dal
