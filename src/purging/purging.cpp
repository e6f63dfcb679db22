#include <limits>
#include <mutex>

#include "common/logger/logger.h"
#include "common/runtime/crash.h"
#include "common/runtime/paths.h"
#include "common/runtime/strfmt.h"
#include "src/app/app.h"
#include "src/purging/purging_dal.h"
#include "src/utils/utils.h"

namespace fenwary::purging {
namespace {

using gateway::PackageDetails;

constexpr int64_t kSecondsPerDay = 86400;
// Cut-off times are kept inside the calendar the catalogue can hold.
constexpr int64_t kLastUnixSecond = 253402300799;  // 9999-12-31T23:59:59Z

// Size purges never overlap: two runs must not select from one measurement.
std::mutex& ForceCleanUpMu() {
  static std::mutex mu;
  return mu;
}

// `now` moved back by `days` whole days, without overflow for any setting.
Time DaysBefore(const Time& now, int64_t days) {
  constexpr int64_t kMaxDays = std::numeric_limits<int64_t>::max() / kSecondsPerDay / 2;
  if (days > kMaxDays) days = kMaxDays;
  if (days < -kMaxDays) days = -kMaxDays;
  int64_t sec = now.Unix() - days * kSecondsPerDay;
  if (sec < Time::kZeroUnix) sec = Time::kZeroUnix;
  if (sec > kLastUnixSecond) sec = kLastUnixSecond;
  return Time::FromUnix(sec, now.Nanosecond());
}

class purging final : public PurgingDal {
 public:
  purging(model::ConfigPtr cfg, logger::LogPtr log, cache::CacheDbPtr db)
      : Cfg(std::move(cfg)), Logger(std::move(log)), GatewayDbFactoryImpl(std::move(db)) {}

  Error CleanUp() override {
    const Time before = DaysBefore(Time::Now(), Cfg->OldDownloadsToKeepInDaysInt);
    auto old = GatewayDbFactoryImpl->GetAllOldPackages(-1, before);
    if (!old.ok()) return Errorf("failed to get all old packages from DB with error: %s", old.error());
    for (auto& pkg : old.value()) {
      if (auto err = DeletePackage(pkg)) {
        Logger->Error(tx(), "FailedToDeleteFile", "failed to delete filepackage with error %s", err);
      }
    }
    return {};
  }

  Error DeleteFile(const std::string& path) override {
    if (auto err = insideDownloadDir(path)) {
      return Errorf("failed to delete file saved at location: %s with error: %s", path, err);
    }
    return utils::DeleteFile(path);
  }

  Error DeletePackage(PackageDetails& record) override {
    if (auto err = DeleteFile(record.FileLocation)) {
      return Errorf("failed to delete filepackage: %v with error %s", record, err);
    }
    record.Deleted = true;
    record.Status = std::string(gateway::DoesNotExists);
    if (auto err = GatewayDbFactoryImpl->UpdatePackageRecord(record, gateway::Transaction{record.Checksum})) {
      return Errorf("failed to update filepackage: %v into db with error %s", record, err);
    }
    Logger->Info(tx(), "File deleted saved at location: %s", record.FileLocation);
    return {};
  }

  Result<int64_t> DownloadDirSizeInMB() override {
    auto size = utils::DirSizeInMB(Cfg->DownloadPath);
    if (!size.ok()) return size.error();
    return size.value();
  }

  void ForceCleanUp() override {
    std::lock_guard<std::mutex> l(ForceCleanUpMu());
    Guard([&] { forceCleanUp(); },
          [&](const std::string& what, const std::string& stack) {
            Logger->Error(tx(), "ForceCleanupFailed", "panic in ForceCleanUp(),Error: %v, stack trace is %s", what,
                          stack);
          });
  }

 private:
  static const std::string& tx() { return app::ServiceName; }

  void forceCleanUp() {
    const int64_t limit = Cfg->MaxAllowedSizeInMBInt;
    // A negative limit is no limit, as for the size check of a request.
    if (limit < 0) return;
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
      auto oldest = GatewayDbFactoryImpl->GetAllOldPackages(1, Time::Now());
      if (!oldest.ok()) {
        Logger->Error(tx(), "FailedToRetrievePackage", "failed to get first most old package from DB with error: %s",
                      oldest.error());
        return;
      }
      if (oldest.value().empty()) return;
      PackageDetails& pkg = oldest.value().front();
      Logger->Info(tx(), "deleting package from gateway server %s", pkg);
      if (auto err = DeletePackage(pkg)) {
        Logger->Error(tx(), "FailedToDeleteFile", "failed to delete filepackage with error %s", err);
        return;
      }
    }
  }

  // Package paths come from the catalogue, which is loaded from the database
  // file: only what lies strictly below the download folder may be removed.
  Error insideDownloadDir(const std::string& path) const {
    const std::string dir = paths::Abs(Cfg->DownloadPath);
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
};

}  // namespace

PurgingDalPtr NewPurgingDal(model::ConfigPtr cfg, logger::LogPtr log, cache::CacheDbPtr db) {
  if (!cfg) cfg = std::make_shared<const model::Config>();
  if (!log) log = logger::GetViaName("Discard-Logger");
  return std::make_shared<purging>(std::move(cfg), std::move(log), std::move(db));
}

PurgingDalPtr GetPurgingDal() { return NewPurgingDal(model::SafeConfig().Get(), logger::Get(), cache::GetCacheDb()); }

}  // namespace fenwary::purging
