/*
 * Deletes downloaded packages and blacklisted catalogue records: by age in CleanUp, by folder size
 * in ForceCleanUp and by count in LimitBlacklisted. Each deletion re-reads its record under a
 * per-location striped lock and goes ahead only if the record still matches the selected copy and
 * its package is not downloading. Files are removed only from paths strictly inside a download
 * folder. Size purges are serialised by one process-wide mutex and repeat measure, select and
 * delete until the folder fits the limit.
 */
#include <algorithm>
#include <limits>
#include <mutex>
#include <set>

#include "common/logger/logger.h"
#include "common/runtime/crash.h"
#include "common/runtime/paths.h"
#include "common/runtime/strfmt.h"
#include "common/runtime/sync.h"
#include "common/runtime/units.h"
#include "src/app/app.h"
#include "src/cache/downloading_cache.h"
#include "src/purging/purging_dal.h"
#include "src/utils/utils.h"

namespace fenwary::purging {
namespace {

using gateway::PackageDetails;

constexpr int64_t kSecondsPerDay = 86400;

// Size purges never overlap: two runs must not select from one measurement.
Mutex& ForceCleanUpMu() {
  static Mutex mu;
  return mu;
}

// Whole-second comparison of a time with a cut-off, as the catalogue does.
bool Before(const Time& t, const Time& cutoff) { return t.Unix() < cutoff.Unix(); }

// The same record as when it was selected: a download, a serve or another
// purge in between makes it another record.
bool Unchanged(const PackageDetails& now, const PackageDetails& seen) {
  return now.Status == seen.Status && now.Deleted == seen.Deleted &&
         now.LastAccessedTimeStampUTC == seen.LastAccessedTimeStampUTC &&
         now.DownloadTimeStampUTC == seen.DownloadTimeStampUTC;
}

class purging final : public PurgingDal {
 public:
  purging(model::ConfigPtr cfg, logger::LogPtr log, cache::CacheDbPtr db, IsDownloadingFn isDownloading,
          env::EnvPtr e)
      : Cfg(std::move(cfg)),
        Logger(std::move(log)),
        GatewayDbFactoryImpl(std::move(db)),
        isDownloading_(std::move(isDownloading)),
        env_(std::move(e)) {}

  Error CleanUp() override {
    // The cut-off comes from the current time, the configured day count and 86400 seconds per day;
    // -1 stands where forceCleanUp passes a bounded count.
    const Time before = CutoffBefore(env_->Now(), Cfg->OldDownloadsToKeepInDaysInt, kSecondsPerDay);
    auto old = GatewayDbFactoryImpl->GetAllOldPackages(-1, before);
    if (!old.ok()) return Errorf("failed to get all old packages from DB with error: %s", old.error());
    // A failed deletion is logged and the loop moves on; CleanUp still returns success once the
    // first read has worked.
    for (auto& pkg : old.value()) {
      if (auto err = DeletePackage(pkg)) {
        Logger->Error(tx(), "FailedToDeleteFile", "failed to delete filepackage with error %s", err);
      }
    }
    // Blacklisted records hold no file; they go by age like packages.
    auto blacklisted = GatewayDbFactoryImpl->GetAllBlacklistedPackages();
    if (blacklisted.ok()) {
      size_t dropped = 0;
      for (const auto& rec : blacklisted.value()) {
        // The whole-second check only selects candidates; dropRecord re-reads each one under its
        // lock, and only records actually removed are counted.
        if (Before(rec.LastAccessedTimeStampUTC, before) && dropRecord(rec)) ++dropped;
      }
      if (dropped > 0) Logger->Info(tx(), "removed %d blacklisted records older than %v", dropped, before);
    }
    LimitBlacklisted();
    return {};
  }

  Error DeleteFile(const std::string& path) override {
    // Checked against the configured folder, whereas deletePackage judges a record against its own
    // DownloadPath through packageFile.
    if (auto err = insideFolder(Cfg->DownloadPath, path)) {
      return Errorf("failed to delete file saved at location: %s with error: %s", path, err);
    }
    return removePath(path);
  }

  Error DeletePackage(PackageDetails& record) override {
    bool deleted = false;
    // The deleted flag is discarded, so a record left alone still returns no error here.
    return deletePackage(record, deleted);
  }

  Result<int64_t> DownloadDirSizeInMB() override {
    auto size = env_->DirSize(Cfg->DownloadPath);
    if (!size.ok()) return size.error();
    // Integer division rounds down: a folder one byte short of 5 MiB reports 4.
    return size.value() / kMiB;
  }

  void ForceCleanUp() override { ForceCleanUpAfter(""); }

  void ForceCleanUpAfter(const std::string& completed) override {
    // Held for the whole measure-and-delete loop, so a second caller waits and then measures the
    // folder afresh.
    MutexLock l(ForceCleanUpMu());
    // Anything Guard catches goes, with its stack, to the logging callback; the caller gets no
    // result either way.
    Guard([&] { forceCleanUp(completed); },
          [&](const std::string& what, const std::string& stack) {
            Logger->Error(tx(), "ForceCleanupFailed", "panic in ForceCleanUp(),Error: %v, stack trace is %s", what,
                          strfmt::Verbatim{stack});
          });
  }

  void LimitBlacklisted() override {
    auto all = GatewayDbFactoryImpl->GetAllBlacklistedPackages();
    if (!all.ok() || all.value().size() <= kMaxBlacklisted) return;
    auto& list = all.value();
    // Least recently accessed first; stable_sort keeps catalogue order among equal timestamps.
    std::stable_sort(list.begin(), list.end(), [](const PackageDetails& a, const PackageDetails& b) {
      return a.LastAccessedTimeStampUTC < b.LastAccessedTimeStampUTC;
    });
    // With 3 records over the limit, the 3 oldest are tried; any that changed meanwhile are
    // skipped, so the list may stay over the limit until the next call.
    const size_t excess = list.size() - kMaxBlacklisted;
    size_t dropped = 0;
    for (size_t i = 0; i < excess; ++i) dropped += dropRecord(list[i]) ? 1 : 0;
    Logger->Info(tx(), "dropped %d oldest blacklisted records to keep at most %d", dropped, kMaxBlacklisted);
  }

 private:
  static const std::string& tx() { return app::ServiceName; }

  // Removes a blacklisted record that is still the one selected.
  bool dropRecord(const PackageDetails& seen) {
    // The same striped lock as deletePackage, held from the re-read through the delete.
    MutexLock l(PackageRecordLock(seen.FileLocation));
    auto now = GatewayDbFactoryImpl->GetPackageRecord(seen.FileLocation, gateway::Transaction{seen.Checksum});
    if (!now.ok() || now.value().Status != gateway::Blacklisted || !Unchanged(now.value(), seen)) return false;
    return !GatewayDbFactoryImpl->DeletePackageRecord(now.value(), gateway::Transaction{seen.Checksum});
  }

  // `deleted` tells a deletion from a record left alone (changed since it
  // was selected, or its package being downloaded).
  Error deletePackage(PackageDetails& record, bool& deleted) {
    MutexLock l(PackageRecordLock(record.FileLocation));
    // Returns no error and leaves deleted false, so forceCleanUp adds this location to passed and
    // picks another package.
    if (isDownloading_ && isDownloading_(record.Checksum)) {
      Logger->Info(tx(), "package is being downloaded, not deleted: %s", record.FileLocation);
      return {};
    }
    auto now = GatewayDbFactoryImpl->GetPackageRecord(record.FileLocation, gateway::Transaction{record.Checksum});
    // A failed re-read is treated like a changed record and left alone.
    if (!now.ok() || !Unchanged(now.value(), record)) {
      Logger->Info(tx(), "package changed since it was selected, not deleted: %s", record.FileLocation);
      return {};
    }
    // When the location is not a removable package file, nothing is removed from disk, yet the
    // record is still marked as gone below.
    if (auto why = packageFile(record)) {
      Logger->Info(tx(), "not removing anything for %s: %s", record.FileLocation, why);
    } else if (auto err = removePath(record.FileLocation)) {
      return Errorf("failed to delete filepackage: %v with error %s", record, err);
    }
    // The caller's copy is updated as well, because the record is taken by reference.
    record.Deleted = true;
    record.Status = std::string(gateway::DoesNotExists);
    if (auto err = GatewayDbFactoryImpl->UpdatePackageRecord(record, gateway::Transaction{record.Checksum})) {
      return Errorf("failed to update filepackage: %v into db with error %s", record, err);
    }
    deleted = true;
    Logger->Info(tx(), "File deleted saved at location: %s", record.FileLocation);
    return {};
  }

  void forceCleanUp(const std::string& completed) {
    const int64_t limit = Cfg->MaxAllowedSizeInMBInt;
    // A negative limit is no limit, as for the size check of a request.
    if (limit < 0) return;
    // Records left alone in this run; the next selection looks past them.
    std::set<std::string> passed;
    // A just-completed location is never picked in this run, even when it is among the oldest.
    if (!completed.empty()) passed.insert(completed);
    for (;;) {
      auto size = DownloadDirSizeInMB();
      if (!size.ok()) {
        Logger->Error(tx(), "DownloadDirSizeInMBFailed",
                      "failed to determine the size of download folder : %s with error %s", Cfg->DownloadPath,
                      size.error());
        return;
      }
      if (size.value() <= limit) {
        Logger->Info(tx(), "download folder size is: %d MaxAllowed size is %d , nothing to do for now", size.value(),
                     limit);
        return;
      }
      // Asks for one more record than have been passed over, so an untried candidate can turn up:
      // with 2 passed, the 3 oldest are fetched.
      auto oldest = GatewayDbFactoryImpl->GetAllOldPackages(static_cast<int64_t>(passed.size()) + 1, env_->Now());
      if (!oldest.ok()) {
        Logger->Error(tx(), "FailedToRetrievePackage", "failed to get first most old package from DB with error: %s",
                      oldest.error());
        return;
      }
      PackageDetails* pkg = nullptr;
      for (auto& p : oldest.value()) {
        if (passed.count(p.FileLocation) == 0) {
          pkg = &p;
          break;
        }
      }
      // With nothing left to try, the run ends even if the folder is still over the limit.
      if (pkg == nullptr) return;
      Logger->Info(tx(), "deleting package from gateway server %s", *pkg);
      bool deleted = false;
      if (auto err = deletePackage(*pkg, deleted)) {
        Logger->Error(tx(), "FailedToDeleteFile", "failed to delete filepackage with error %s", err);
        return;
      }
      // After a deletion the loop measures the folder again; a record left alone is skipped in the
      // next selection.
      if (!deleted) passed.insert(pkg->FileLocation);
    }
  }

  // Why the record's location is not a package file that may be removed
  // (none when it is): it must lie below the record's own download folder,
  // as type/value/name or deeper, and not be a folder.
  Error packageFile(const PackageDetails& record) {
    if (record.DownloadPath.empty()) return Error::New("the record names no download folder");
    if (auto err = insideFolder(record.DownloadPath, record.FileLocation)) return err;
    const std::string dir = paths::Abs(record.DownloadPath);
    const std::string target = paths::Abs(record.FileLocation);
    // For example, DownloadPath /data and FileLocation /data/t/v/n give rel t/v/n with two
    // slashes, which is accepted; /data/t/n has one slash and is refused. When the folder is the
    // root, only the leading slash is dropped.
    const std::string rel = target.substr(dir == "/" ? 1 : dir.size() + 1);
    if (std::count(rel.begin(), rel.end(), '/') < 2) return Errorf("%s is not a package file", target);
    // A failed Stat does not refuse the path; only a confirmed folder does.
    if (auto info = env_->Stat(target); info.ok() && info->IsDirectory()) return Errorf("%s is a folder", target);
    return {};
  }

  // The path and everything below it; nothing there is no error.
  Error removePath(const std::string& path) {
    if (Error err = env_->RemoveAll(path)) {
      return Errorf("failed to delete file saved at location: %s with error: %s", path, err);
    }
    return {};
  }

  // Only what lies strictly below `folder` may be removed.
  static Error insideFolder(const std::string& folder, const std::string& path) {
    const std::string dir = paths::Abs(folder);
    if (path.empty()) return Errorf("refusing to delete an empty path: not inside the download folder %s", dir);
    const std::string target = paths::Abs(path);
    if (target == dir || !paths::IsWithin(dir, target)) {
      return Errorf("refusing to delete %s: not inside the download folder %s", path, dir);
    }
    return {};
  }

  const model::ConfigPtr Cfg;
  const logger::LogPtr Logger;
  const cache::CacheDbPtr GatewayDbFactoryImpl;
  const IsDownloadingFn isDownloading_;
  const env::EnvPtr env_;
};

}  // namespace

PurgingDalPtr NewPurgingDal(model::ConfigPtr cfg, logger::LogPtr log, cache::CacheDbPtr db,
                            IsDownloadingFn isDownloading, env::EnvPtr env) {
  // A null config, logger or environment gets a default; db and isDownloading are passed on as
  // given.
  if (!cfg) cfg = std::make_shared<const model::Config>();
  if (!log) log = logger::GetViaName("Discard-Logger");
  if (!env) env = env::Env::Default();
  return std::make_shared<purging>(std::move(cfg), std::move(log), std::move(db), std::move(isDownloading),
                                   std::move(env));
}

PurgingDalPtr GetPurgingDal() {
  // Each call builds a new object bound to the record published at that moment.
  return NewPurgingDal(model::SafeConfig().Get(), logger::Get(), cache::GetCacheDb(), RegistryIsDownloading());
}

IsDownloadingFn RegistryIsDownloading() {
  return [](const std::string& checksum) {
    auto entry = cache::GetDownloadingCache(logger::Get())->GetEntry(checksum);
    // A package counts as downloading when the registry holds a non-null entry for it; a failed
    // lookup counts as not downloading.
    return entry.ok() && entry.value() != nullptr;
  };
}

Mutex& PackageRecordLock(const std::string& fileLocation) {
  // Locations map onto 64 shared mutexes, so unrelated locations may contend for the same one.
  static StripedMutex<64> locks;
  return locks.For(fileLocation);
}

}  // namespace fenwary::purging
