#include "src/cache/cache_db_impl.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <tuple>

#include "common/runtime/crash.h"
#include "common/runtime/strfmt.h"
#include "src/app/app.h"
#include "src/cache/package_store.h"

namespace fenwary::cache {
namespace {

const std::string& kTx = app::ServiceName;
// Pause between write-back passes when the configured interval is not positive.
constexpr std::chrono::seconds kDefaultSyncInterval{60};
// Longest pause between passes (ten years).
constexpr std::chrono::seconds kMaxSyncInterval{int64_t{10} * 366 * 86400};

class cachedb final : public CacheDb {
 public:
  cachedb(logger::LogPtr log, model::ConfigPtr cfg, dal::GatewayDbPtr db, env::EnvPtr e)
      : logger_(std::move(log)), cfg_(std::move(cfg)), db_(std::move(db)), env_(std::move(e)) {}

  Error AddPackageRecord(const PackageDetails& record, const Transaction&) override {
    return Put(record, "Failed to save package: %v. Error %v");
  }

  Error UpdatePackageRecord(const PackageDetails& record, const Transaction&) override {
    return Put(record, "Failed to update package: %v. Error %v");
  }

  Error DeletePackageRecord(const PackageDetails& record, const Transaction&) override {
    PackageStore* s = nullptr;
    if (auto err = Ready(s)) return err;
    // Held across the commit, so a pass's snapshot and the log agree.
    MutexLock l(deletedMu_);
    auto txn = s->Write();
    if (auto err = txn->Delete(record)) {
      txn->Abort();
      return Errorf("Failed to delete package: %v. Error %v", record, err);
    }
    auto v = txn->Commit();
    // The write-back deletes the row; the log says since when it is gone.
    deleted_.emplace_back(v->gen, record.FileLocation);
    return {};
  }

  Result<PackageList> GetAllBlacklistedPackages() override {
    return Filter([](const PackageDetails& r) { return r.Status == gateway::Blacklisted; });
  }

  Result<PackageList> GetAllHostedPackages() override {
    return Filter([](const PackageDetails& r) { return r.Status == gateway::Downloaded; });
  }

  Result<PackageList> GetStaleDownloadingPackages(const Time& before) override {
    const int64_t cut = before.Unix();
    return Filter([cut](const PackageDetails& r) {
      return r.Status == gateway::Downloading && r.DownloadTimeStampUTC.Unix() < cut;
    });
  }

  Result<PackageList> GetAllOldPackages(int64_t limit, const Time& before) override {
    PackageStore* s = nullptr;
    if (auto err = Ready(s)) return err;
    if (limit == 0 || limit < -1) return PackageList{};
    const int64_t cut = before.Unix();
    auto snap = s->Read();  // keeps the records below alive
    std::vector<PackageStore::Record> kept;
    snap.Scan([&](const PackageDetails& r) {
      if (!r.Deleted && r.LastAccessedTimeStampUTC.Unix() < cut) kept.push_back(&r);
      return true;
    });
    // Ties on the time stamp fall back to the location, so the order is total.
    auto older = [](const PackageStore::Record& a, const PackageStore::Record& b) {
      return std::tie(a->LastAccessedTimeStampUTC, a->FileLocation) <
             std::tie(b->LastAccessedTimeStampUTC, b->FileLocation);
    };
    size_t n = kept.size();
    if (limit > 0 && static_cast<uint64_t>(limit) < n) n = static_cast<size_t>(limit);
    std::partial_sort(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(n), kept.end(), older);
    PackageList out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) out.push_back(*kept[i]);
    return out;
  }

  Result<PackageDetails> GetPackageRecord(const std::string& fileLocation, const Transaction&) override {
    PackageStore* s = nullptr;
    if (auto err = Ready(s)) return err;
    auto snap = s->Read();
    PackageStore::Record rec = snap.Get(fileLocation);
    if (!rec) return Errorf("Package not found in db, file location : %s", fileLocation);
    return PackageDetails(*rec);
  }

  bool VisitPackageRecord(const std::string& fileLocation,
                          const std::function<void(const PackageDetails&)>& fn) override {
    PackageStore* s = nullptr;
    if (Ready(s)) return false;
    auto snap = s->Read();  // keeps the record alive during the call
    PackageStore::Record rec = snap.Get(fileLocation);
    if (!rec) return false;
    fn(*rec);
    return true;
  }

  Result<PackageList> GetPackageRecordsByChecksum(const std::string& checksumValue,
                                                  const std::string& hashAlgorithm) override {
    PackageStore* s = nullptr;
    if (auto err = Ready(s)) return err;
    PackageList out;
    s->Read().ScanChecksum(checksumValue, hashAlgorithm, [&](const PackageDetails& r) {
      out.push_back(r);
      return true;
    });
    if (hashAlgorithm.empty()) {
      std::sort(out.begin(), out.end(),
                [](const PackageDetails& a, const PackageDetails& b) { return a.FileLocation < b.FileLocation; });
    }
    return out;
  }

  Error Init() override {
    if (store_.load(std::memory_order_acquire)) return {};
    MutexLock l(initMu_);
    if (store_.load(std::memory_order_relaxed)) return {};
    Error result;
    Guard(
        [&] {
          initMu_.AssertHeld();  // run by Guard at once
          auto s = NewStore();
          if (!s.ok()) {
            result = Errorf("Failed to initialize in-memory database with error: %v", s.error());
            return;
          }
          owned_ = std::move(s.value());
          store_.store(owned_.get(), std::memory_order_release);
        },
        [&](const std::string& what, const std::string& stack) {
          if (logger_) {
            logger_->Error(kTx, "CacheInitFailed",
                           "in-memory init: crashed with : %v error and trace is : %s", what, strfmt::Verbatim{stack});
          }
        });
    return result;
  }

  Error ReadFromLocalDB() override {
    if (logger_) logger_->Debug(kTx, "================= LOAD LOCAL DB INIT =================");
    PackageStore* s = nullptr;
    if (auto err = Ready(s)) return Errorf("ReadFromLocalDB: failed with error : %v", err);
    // Passes wait while loading, so the generation read around the load
    // tells whether the rows read are the table's content.
    MutexLock pass(passMu_);
    const uint64_t genBefore = db_->PackageGeneration();
    auto recs = db_->GetAllPackageRecords(Transaction{});
    if (!recs.ok()) return Errorf("Failed to locd packaages from local-db with error %v", recs.error());
    const bool sameTable = db_->PackageGeneration() == genBefore;
    if (logger_) logger_->Debug(kTx, "Number of packages found in SQLITE DB is: %v", recs->size());
    bool anyRefused = false;
    auto refused = [&](const PackageDetails& r, const Error& why) {
      anyRefused = true;
      if (logger_) {
        logger_->Error(kTx, "FailedTOAddRecord", "Failed to save in-memory packaages with error %v",
                       Errorf("Failed to save package: %v. Error %v", r, why));
      }
    };
    // One write transaction for the whole load: each record is checked and
    // stored as AddPackageRecord would, and readers see all or nothing.
    auto txn = s->Write();
    if (txn->Count() == 0) {
      // Start-up: build the indexes at once from the sorted records. The
      // rows usually come back in location order already (the table is
      // written in that order), so sorting is mostly a check.
      PackageList& all = recs.value();
      std::vector<size_t> order;
      order.reserve(all.size());
      for (size_t i = 0; i < all.size(); ++i) {
        if (auto err = PackageStore::Validate(all[i])) {
          refused(all[i], err);
          continue;
        }
        order.push_back(i);
      }
      auto byLocation = [&all](size_t a, size_t b) { return all[a].FileLocation < all[b].FileLocation; };
      if (!std::is_sorted(order.begin(), order.end(), byLocation)) {
        std::stable_sort(order.begin(), order.end(), byLocation);
      }
      // Of several records at one location the last read wins, as with adds.
      PackageList unique;
      unique.reserve(order.size());
      for (size_t i : order) {
        if (!unique.empty() && unique.back().FileLocation == all[i].FileLocation) {
          unique.back() = std::move(all[i]);
        } else {
          unique.push_back(std::move(all[i]));
        }
      }
      const bool exact = unique.size() == all.size();
      txn->LoadSorted(std::move(unique));
      auto loaded = txn->Commit();
      // The catalogue now holds exactly the stored rows: the first pass
      // needs to write only what changes from here.
      if (sameTable && exact && !anyRefused) {
        writtenGen_ = loaded->gen;
        writtenGeneration_ = genBefore;
      }
    } else {
      for (const auto& r : recs.value()) {
        if (auto err = txn->Insert(r)) refused(r, err);
      }
      txn->Commit();
    }
    if (logger_) logger_->Debug(kTx, "================= LOAD LOCAL DB DONE =================");
    return {};
  }

  void WriteToLocalDB() override { WriteToLocalDB(CancelToken::Root()); }

  void WriteToLocalDB(const CancelToken& stop) override {
    WriteToLocalDB(stop, std::chrono::seconds(cfg_ ? cfg_->DBSyncTimeInSeconds : 0));
  }

  void WriteToLocalDB(const CancelToken& stop, std::chrono::seconds configured) override {
    // Bounded so that the wait below cannot overflow.
    const std::chrono::nanoseconds interval =
        configured.count() <= 0 ? kDefaultSyncInterval : std::min(configured, kMaxSyncInterval);
    while (!env_->SleepFor(interval, stop)) {
      if (logger_) logger_->Debug(kTx, "================= MEMORY TO SQLITE SYNC INITIALIZED =================");
      if (auto err = WriteBackOnce()) {
        if (logger_) {
          logger_->Error(kTx, "writeToLocalDBFailed",
                         "Failed to save in-memory packaages to local-db with error %v", err);
        }
      }
      if (logger_) logger_->Info(kTx, "================= MEMORY TO SQLITE SYNC DONE =================");
    }
  }

  Error WriteBackOnce() override {
    Error result;
    Guard([&] { result = writeToLocalDB(); },
          [&](const std::string& what, const std::string& stack) {
            if (logger_) {
              logger_->Error(kTx, "FailedToWriteToSQLITE",
                             "panic in writeToLocalDB, failed with error: %s, stack trace is %s", what,
                             strfmt::Verbatim{stack});
            }
          });
    return result;
  }

 private:
  // Hook for store creation failures; the store itself cannot fail to build.
  static Result<std::unique_ptr<PackageStore>> NewStore() { return std::make_unique<PackageStore>(); }

  // Init, then the store. A store missing after Init (its creation crashed)
  // is reported rather than used.
  Error Ready(PackageStore*& s) {
    if (auto err = Init()) return err;
    s = store_.load(std::memory_order_acquire);
    if (!s) return Error::New("Failed to initialize in-memory database with error: store not available");
    return {};
  }

  Error Put(const PackageDetails& record, std::string_view fmt) {
    PackageStore* s = nullptr;
    if (auto err = Ready(s)) return err;
    auto txn = s->Write();
    if (auto err = txn->Insert(record)) {
      txn->Abort();
      return Errorf(fmt, record, err);
    }
    txn->Commit();
    return {};
  }

  template <class Keep>
  Result<PackageList> Filter(Keep keep) {
    PackageStore* s = nullptr;
    if (auto err = Ready(s)) return err;
    PackageList out;
    s->Read().Scan([&](const PackageDetails& r) {
      if (keep(r)) out.push_back(r);
      return true;
    });
    return out;
  }

  // One pass. The first pass (unless the catalogue was loaded exactly from
  // the table), and any after a failure or after another writer touched the
  // package table, rewrites every row; the others write only the records
  // stored and the rows deleted since the previous pass's snapshot.
  Error writeToLocalDB() EXCLUDES(passMu_, deletedMu_) {
    if (auto err = Init()) return Errorf("writeToLocalDB: failed with error : %v", err);
    PackageStore* s = store_.load(std::memory_order_acquire);
    if (!s) {
      return Errorf("writeToLocalDB: failed to get package_details with error : %v",
                    Error::New("store not available"));
    }
    MutexLock l(passMu_);
    MutexLock logLock(deletedMu_);
    auto snap = s->Read();
    std::vector<std::string> removed;
    for (const auto& [gen, loc] : deleted_) {
      if (gen > writtenGen_) removed.push_back(loc);
    }
    logLock.Unlock();
    if (logger_) logger_->Debug(kTx, "Number of packages written to the SQLITE DB is: %v", snap.Count());
    const uint64_t snapGen = snap.version()->gen;
    if (writtenGeneration_) {
      std::vector<PackageStore::Record> changedRecs;
      PackageStore::ChangedSince(*snap.version(), writtenGen_, changedRecs);
      PackageList changed;
      changed.reserve(changedRecs.size());
      for (PackageStore::Record r : changedRecs) changed.push_back(*r);
      auto gen = db_->SyncPackageRecords(changed, removed, writtenGeneration_);
      if (gen.ok()) {
        Written(snapGen, gen.value());
        return {};
      }
      writtenGeneration_.reset();
      if (!gen.error().IsStale()) return gen.error();
    }
    PackageList recs;
    recs.reserve(snap.Count());
    snap.Scan([&](const PackageDetails& r) {
      recs.push_back(r);
      return true;
    });
    auto gen = db_->SyncPackageRecords(recs, {}, std::nullopt);
    if (!gen.ok()) return gen.error();
    Written(snapGen, gen.value());
    return {};
  }

  // The table now holds the catalogue as of store generation `storeGen`.
  void Written(uint64_t storeGen, uint64_t tableGen) REQUIRES(passMu_) EXCLUDES(deletedMu_) {
    writtenGen_ = storeGen;
    writtenGeneration_ = tableGen;
    MutexLock l(deletedMu_);
    std::erase_if(deleted_, [storeGen](const auto& d) { return d.first <= storeGen; });
  }

  logger::LogPtr logger_;
  model::ConfigPtr cfg_;
  dal::GatewayDbPtr db_;
  const env::EnvPtr env_;
  Mutex initMu_;  // serialises store creation
  std::unique_ptr<PackageStore> owned_ GUARDED_BY(initMu_);  // lives as long as the catalogue
  std::atomic<PackageStore*> store_{nullptr};  // set once by Init
  Mutex passMu_;  // one write-back pass at a time
  // The store generation whose catalogue the package table holds, and the
  // table's generation then (none: next pass is whole).
  uint64_t writtenGen_ GUARDED_BY(passMu_) = 0;
  std::optional<uint64_t> writtenGeneration_ GUARDED_BY(passMu_);
  Mutex deletedMu_;
  // Records deleted from the catalogue, with the generation of their
  // deletion, until a pass has removed their rows.
  std::vector<std::pair<uint64_t, std::string>> deleted_ GUARDED_BY(deletedMu_);
};

}  // namespace

CacheDbPtr NewCacheDb(logger::LogPtr log, model::ConfigPtr cfg, dal::GatewayDbPtr db, env::EnvPtr env) {
  if (!env) env = env::Env::Default();
  return std::make_shared<cachedb>(std::move(log), std::move(cfg), std::move(db), std::move(env));
}

}  // namespace fenwary::cache
