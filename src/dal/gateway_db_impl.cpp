#include "src/dal/gateway_db_impl.h"

#include <functional>
#include <mutex>
#include <unordered_map>

#include "common/runtime/crash.h"
#include "common/runtime/strfmt.h"
#include "common/runtime/sync.h"
#include "src/app/app.h"
#include "src/dal/mappings.h"
#include "src/utils/utils.h"

namespace fenwary::dal {
namespace {

const std::string& kTx = app::ServiceName;
// Repeated runs of Init after a crash.
constexpr int kInitCrashRetries = 1;
// Endpoints whose counts may wait in memory for the next write; a request
// of one more endpoint writes them out itself.
constexpr size_t kMaxHeldClients = 10000;

using sqlite::List;
using sqlite::Rec;

class gatewaydb final : public GatewayDb {
 public:
  gatewaydb(logger::LogPtr log, sqlite::ServicePtr svc, model::ConfigPtr cfg)
      : logger_(std::move(log)), dbService_(std::move(svc)), cfg_(std::move(cfg)) {}

  Error AddAllPackageRecords(const std::vector<PackageDetails>& records, const Transaction&) override {
    MutexLock l(mu_);
    ++generation_;
    return Frame([&] { return addAll(records); });
  }

  Result<uint64_t> SyncPackageRecords(const std::vector<PackageDetails>& changed,
                                      const std::vector<std::string>& removed,
                                      std::optional<uint64_t> baseGeneration) override {
    MutexLock l(mu_);
    if (!baseGeneration) {
      ++generation_;
      if (auto err = Frame([&] { return addAll(changed); })) return err;
      return generation_;
    }
    if (*baseGeneration != generation_) return StaleGeneration();
    Error err = Frame([&] {
      return dbService_->InTransaction([&]() -> Error {
        PackageDetails key;
        for (const auto& loc : removed) {
          if (loc.empty()) continue;  // an empty key would select every row
          key.FileLocation = loc;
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

  uint64_t PackageGeneration() override {
    MutexLock l(mu_);
    return generation_;
  }

  Error AddClientStatistics(const ClientDetails& record) override {
    MutexLock l(mu_);
    return Frame([&] {
      writeHeldCounts();
      return dbService_->Add(Rec(record));
    });
  }

  Error DeleteAllClientStats() override {
    MutexLock l(mu_);
    return Frame([&]() -> Error {
      writeHeldCounts();
      if (auto err = dbService_->Delete(Rec(ClientDetails{}))) {
        return Errorf("Failed to delete client stats, Error: %v", err);
      }
      return {};
    });
  }

  Result<std::vector<ClientDetails>> GetAllClientStatistics() override {
    MutexLock l(mu_);
    return Frame([&]() -> Result<std::vector<ClientDetails>> {
      writeHeldCounts();
      std::vector<ClientDetails> out;
      if (auto err = dbService_->Get(-1, List(out))) return Errorf("Failed to fetch client stats, Error: %v", err);
      return out;
    });
  }

  Result<std::vector<PackageDetails>> GetAllPackageRecords(const Transaction&) override {
    MutexLock l(mu_);
    return Frame([&] { return getAllPackages(); });
  }

  Result<ClientDetails> GetClientStatistics(const std::string& endpointID) override {
    MutexLock l(mu_);
    return Frame([&]() -> Result<ClientDetails> {
      writeHeldCounts();
      ClientDetails rec;
      Error err = dbService_->GetWhere(1, "endpoint_id  == ?", endpointID, Rec(rec));
      if (err) return Result<ClientDetails>(ClientDetails{}, err);
      return rec;
    });
  }

  Error UpdateClientStatistics(const ClientDetails& record) override {
    MutexLock l(mu_);
    return Frame([&] {
      writeHeldCounts();
      return dbService_->Update(Rec(record));
    });
  }

  Error CountClientRequest(const std::string& endpointID, int64_t bytes, Time when) override {
    {
      MutexLock h(heldMu_);
      auto it = held_.find(endpointID);
      if (it != held_.end()) {
        it->second.Add(bytes, when);
        return {};
      }
      if (held_.size() < kMaxHeldClients) {
        held_.emplace(endpointID, HeldCount{bytes, when});
        return {};
      }
    }
    // Full: this request writes out what is held together with its own
    // count, which is not kept when that fails.
    MutexLock l(mu_);
    HeldCounts batch = takeHeld();
    HeldCounts withOwn = batch;
    withOwn[endpointID].Add(bytes, when);
    Error err = Frame([&] { return writeCounts(withOwn); });
    if (err) {
      logKept(batch.size(), err);
      keepHeld(std::move(batch));
    }
    return err;
  }

  Error FlushClientStatistics() override {
    size_t held = 0;
    {
      MutexLock h(heldMu_);
      held = held_.size();
    }
    if (held == 0) return {};
    MutexLock l(mu_);
    bool opened = false;
    Error err = Frame([&] {
      opened = true;
      return writeHeldCounts();
    });
    if (err && !opened) logKept(held, err);  // the store did not open
    return err;
  }

  Error DeleteReportedClientStats(const std::vector<ClientDetails>& reported) override {
    MutexLock l(mu_);
    return Frame([&]() -> Error {
      writeHeldCounts();
      bool anyFound = false;
      Error err = dbService_->InTransaction([&]() -> Error {
        for (const auto& sent : reported) {
          ClientDetails now;
          Error readErr = dbService_->GetWhere(1, "endpoint_id  == ?", sent.EndpointId, Rec(now));
          if (readErr.IsNotFound()) continue;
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
          if (!was.ok() || !is.ok() || is->TotalBytesServed < was->TotalBytesServed) continue;
          gateway::ClientStatistics rest = is.value();
          rest.TotalBytesServed -= was->TotalBytesServed;
          if (auto e = now.SetStatistics(rest)) return e;
          if (auto e = dbService_->Update(Rec(now))) return e;
        }
        return {};
      });
      if (err) return Errorf("Failed to delete client stats, Error: %v", err);
      if (!anyFound) return Error::New(ErrorKind::kNotFound, std::string(sqlite::ErrRecordNotFound));
      return {};
    });
  }

  Error Init() override {
    for (int run = 0;; ++run) {
      Error result;
      bool finished = Guard(
          [&] {
            MutexLock l(mu_);
            // The store is closed again if a crash leaves it open.
            struct CloseOnUnwind {
              sqlite::Service& s;
              bool armed = true;
              ~CloseOnUnwind() {
                if (armed) (void)s.Close();
              }
            } guard{*dbService_};
            result = init();
            guard.armed = false;
          },
          [&](const std::string& what, const std::string& stack) {
            if (logger_) {
              logger_->Error(kTx, "InitFailed", "init: crashed with : %v error and trace is : %s",
                             what, strfmt::Verbatim{stack});
            }
            result = Errorf("init: crashed with : %v error", what);
          });
      if (finished || run >= kInitCrashRetries) return result;
    }
  }

 private:
  struct HeldCount {
    int64_t bytes = 0;
    Time last;
    void Add(int64_t n, Time when) {
      bytes += n;
      if (last < when) last = when;
    }
  };
  using HeldCounts = std::unordered_map<std::string, HeldCount>;

  HeldCounts takeHeld() EXCLUDES(heldMu_) {
    MutexLock h(heldMu_);
    HeldCounts out;
    out.swap(held_);
    return out;
  }

  // Puts back counts whose write failed, merged with those made meanwhile.
  void keepHeld(HeldCounts&& batch) EXCLUDES(heldMu_) {
    MutexLock h(heldMu_);
    for (auto& [id, c] : batch) held_[id].Add(c.bytes, c.last);
  }

  // With the store open: writes what is held; a failed write keeps it for
  // the next one.
  Error writeHeldCounts() {
    HeldCounts batch = takeHeld();
    if (batch.empty()) return {};
    Error err = writeCounts(batch);
    if (err) {
      logKept(batch.size(), err);
      keepHeld(std::move(batch));
    }
    return err;
  }

  void logKept(size_t clients, const Error& err) {
    if (!logger_) return;
    logger_->Error(kTx, "ErrClientStats", "Failed to write the statistics of %d clients, kept for the next write: %v",
                   clients, err);
  }

  // With the store open: adds each count to its row in one transaction.
  Error writeCounts(const HeldCounts& batch) {
    std::vector<std::string> undecodable;
    Error err = dbService_->InTransaction([&]() -> Error {
      undecodable.clear();
      for (const auto& [id, c] : batch) {
        ClientDetails row;
        Error readErr = dbService_->GetWhere(1, "endpoint_id  == ?", id, Rec(row));
        gateway::ClientStatistics values{c.bytes, c.last};
        if (readErr && !readErr.IsNotFound()) return readErr;
        if (!readErr) {
          auto stored = row.GetStatistics();
          if (!stored.ok()) {
            undecodable.push_back(id);
            continue;
          }
          values.TotalBytesServed += stored->TotalBytesServed;
          if (values.LastRequestedTimeStampUTC < stored->LastRequestedTimeStampUTC) {
            values.LastRequestedTimeStampUTC = stored->LastRequestedTimeStampUTC;
          }
        }
        row.EndpointId = id;
        if (auto e = row.SetStatistics(values)) return e;
        if (auto e = dbService_->Update(Rec(row))) return e;
      }
      return {};
    });
    if (err) return err;
    if (logger_) {
      for (const auto& id : undecodable) {
        logger_->Error(id, "ErrClientStats",
                       "Failed to update clients TotalBytesServed, endpointID: %s, error: %v  ", id,
                       "stored statistics cannot be decoded");
      }
    }
    return {};
  }

  // Open, work, close; the store's open error is returned unchanged and a
  // close failure is only logged.
  template <class Fn>
  auto Frame(Fn&& work) -> decltype(work()) {
    if (auto err = dbService_->Init()) return err;
    auto result = work();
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
    if (err && !bodyErr) return Errorf("Failed to save packages: %v. Error %v", records, err);
    return err;
  }

  Error init() REQUIRES(mu_) {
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
    if (!recs.ok()) return Errorf("failed to load records into memory, Error: %+v", recs.error());
    std::vector<PackageDetails> records =
        utils::UpdateEmptyDownloadPath(cfg_ ? cfg_->DownloadPath : std::string(), std::move(recs.value()));
    // 5-7: drop, re-create and refill the package table as one transaction,
    // so an interruption keeps the previous table.
    Error stepErr;
    Error err = Frame([&] {
      return dbService_->InTransaction([&]() -> Error {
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
    if (err && !stepErr) return Errorf("failed to add memory records in PackageDetails, Error: %+v", err);
    return err;
  }

  logger::LogPtr logger_;
  sqlite::ServicePtr dbService_;  // opened and closed under mu_
  model::ConfigPtr cfg_;
  Mutex mu_;  // one open-work-close sequence at a time
  uint64_t generation_ GUARDED_BY(mu_) = 0;  // bumped by every write of the package table
  // Taken alone or inside mu_, never the other way round: counting a
  // request never waits for the database.
  Mutex heldMu_ ACQUIRED_AFTER(mu_);
  HeldCounts held_ GUARDED_BY(heldMu_);
};

}  // namespace

Error GatewayDb::CountClientRequest(const std::string& endpointID, int64_t bytes, Time when) {
  // Read, change and write of one endpoint's row must not interleave with
  // another for the same endpoint, or an addition is lost.
  static StripedMutex<64> locks;
  MutexLock l(locks.For(endpointID));
  Result<ClientDetails> found = GetClientStatistics(endpointID);
  if (!found.ok() && !found.error().IsNotFound()) return found.error();
  if (found.ok()) {
    ClientDetails record = found.value();
    Result<gateway::ClientStatistics> stats = record.GetStatistics();
    if (!stats.ok()) return stats.error();
    gateway::ClientStatistics values = stats.value();
    values.TotalBytesServed += bytes;
    values.LastRequestedTimeStampUTC = when;
    if (Error err = record.SetStatistics(values)) return err;
    return UpdateClientStatistics(record);
  }
  ClientDetails record;
  record.EndpointId = endpointID;
  if (Error err = record.SetStatistics(gateway::ClientStatistics{bytes, when})) return err;
  return AddClientStatistics(record);
}

GatewayDbPtr NewGatewayDb(logger::LogPtr log, sqlite::ServicePtr store, model::ConfigPtr cfg) {
  return std::make_shared<gatewaydb>(std::move(log), std::move(store), std::move(cfg));
}

}  // namespace fenwary::dal
