/*
 * Runs a periodic sweep of stale downloads. `loop` sleeps for the stale period (retry × delay,
 * saturated and capped) and then calls `pass`. `pass` runs `cleanupDownloading` under `Guard`.
 * That method fetches downloading packages older than a cutoff, keeps the ones `isDownloading_`
 * does not report as active, and deletes them through the purging DAL. `NewCleanupDal` fills a
 * null config, logger or env with defaults, and `GetCleanupDal` wires in the process-wide
 * instances.
 */
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <limits>

#include "common/logger/logger.h"
#include "common/runtime/crash.h"
#include "common/runtime/strfmt.h"
#include "src/app/app.h"
#include "src/cache/downloading_cache.h"
#include "src/cleanup/cleanup_dal.h"

namespace fenwary::cleanup {
namespace {

using gateway::PackageDetails;

// A download started this long before the end of its stale period is still
// given the benefit of the doubt.
constexpr int64_t kGraceSeconds = 30;
// Pause between passes when the stale period is 0 or less.
constexpr std::chrono::seconds kDefaultPause{60};
// Longest pause that steady-clock arithmetic handles without overflow.
constexpr int64_t kMaxPauseSeconds = int64_t{100} * 365 * 86400;

// retry x delay in seconds, saturated to the int64 range.
int64_t StaleSeconds(int64_t retry, int64_t delaySeconds) {
  int64_t out = 0;
  // On overflow the true product's sign decides the bound: factors of opposite sign saturate to
  // min, otherwise to max. Example: retry 3, delay INT64_MAX gives INT64_MAX.
  if (__builtin_mul_overflow(retry, delaySeconds, &out)) {
    return (retry < 0) != (delaySeconds < 0) ? std::numeric_limits<int64_t>::min()
                                              : std::numeric_limits<int64_t>::max();
  }
  return out;
}

class cleanup final : public CleanupDal {
 public:
  cleanup(model::ConfigPtr cfg, logger::LogPtr log, cache::CacheDbPtr db, purging::PurgingDalPtr purging,
          IsDownloadingFn isDownloading, env::EnvPtr e)
      : Cfg(std::move(cfg)),
        Logger(std::move(log)),
        GatewayDbFactoryImpl(std::move(db)),
        PurgingFactoryImpl(std::move(purging)),
        isDownloading_(std::move(isDownloading)),
        env_(std::move(e)) {}

  void CleanStaleDownloads() override { loop(nullptr); }
  void CleanStaleDownloads(const CancelToken& stop) override { loop(&stop); }
  Error RunPassForTest() override { return pass(Cfg->DownloadRetry); }

 private:
  static const std::string& tx() { return app::ServiceName; }

  void loop(const CancelToken* stop) {
    std::cout << Cfg->ToString() << std::endl;
    const int64_t retry = Cfg->DownloadRetry;
    for (;;) {
      const int64_t stale = StaleSeconds(retry, Cfg->DownloadRetryDelayInSeconds);
      // Example: retry 3 and delay 10 give a 30-second pause. A zero or negative product, such as
      // retry 0, falls back to the 60-second default.
      const std::chrono::seconds pause =
          stale <= 0 ? kDefaultPause : std::chrono::seconds(std::min(stale, kMaxPauseSeconds));
      // With no token, the never-cancelled `neverStopped_` is used, so only SleepFor returning
      // true ends the loop.
      if (env_->SleepFor(pause, stop ? *stop : neverStopped_)) return;
      // A failed pass is logged, and the loop goes on to the next sleep.
      if (auto err = pass(retry)) {
        Logger->Error(tx(), "CleanupDownloadingFailed", "failed to delete freezed downloading package with  error: %s",
                      err);
      }
    }
  }

  Error pass(int64_t retry) {
    Error result;
    Guard([&] { result = cleanupDownloading(retry); },
          [&](const std::string& what, const std::string& stack) {
            Logger->Error(tx(), "cleanupDownloadingFailed",
                          "panic recovered in cleanupDownloading with error: %v, stack trace:  %s \n",
                          what, strfmt::Verbatim{stack});
            // After a recovered panic, the result is cleared: the panic is logged here, and `pass`
            // reports no error.
            result = {};
          });
    return result;
  }

  Error cleanupDownloading(int64_t retry) {
    const Time now = env_->Now();
    const Time expiry = CutoffBefore(now, retry, Cfg->DownloadRetryDelayInSeconds, kGraceSeconds);
    Logger->Info(tx(), "currentTime %v downloadExpirationTime %v", now, expiry);

    auto found = GatewayDbFactoryImpl->GetStaleDownloadingPackages(expiry);
    if (!found.ok()) return Errorf("failed to get stale downloading packages from DB with error: %s", found.error());

    // A download still running is not stale, however long it has taken.
    std::vector<PackageDetails> stalePkgs;
    for (auto& pkg : found.value()) {
      // An empty `isDownloading_` treats every package the DB returns as stale.
      if (isDownloading_ && isDownloading_(pkg.Checksum, pkg.RequestedURL)) {
        Logger->Info(tx(), "package is still being downloaded, not deleted: %s", pkg.FileLocation);
        continue;
      }
      stalePkgs.push_back(std::move(pkg));
    }

    Logger->Info(tx(), "deleting stale downloading packages %+v", stalePkgs);
    if (stalePkgs.empty()) {
      Logger->Info(tx(), "no stale downloading packages found");
      return {};
    }
    for (auto& pkg : stalePkgs) {
      // A failed delete is logged and the remaining packages are still tried. The pass reports
      // success regardless.
      if (auto err = PurgingFactoryImpl->DeletePackage(pkg)) {
        Logger->Error(tx(), "FailedToDeletePackage", "failed to delete filepackage with error %s", err);
      }
    }
    return {};
  }

  const model::ConfigPtr Cfg;
  const logger::LogPtr Logger;
  const cache::CacheDbPtr GatewayDbFactoryImpl;
  const purging::PurgingDalPtr PurgingFactoryImpl;
  const IsDownloadingFn isDownloading_;
  const env::EnvPtr env_;
  const CancelToken neverStopped_ = CancelToken::Root();
};

}  // namespace

IsDownloadingFn RegistryIsDownloading() {
  return [](const std::string& checksum, const std::string& url) {
    auto entry = cache::GetDownloadingCache(logger::Get())->GetEntry(checksum);
    // True only when the cache lookup succeeds, yields a non-null entry, and that entry holds this
    // URL.
    return entry.ok() && entry.value() && entry.value()->HasUrl(url);
  };
}

CleanupDalPtr NewCleanupDal(model::ConfigPtr cfg, logger::LogPtr log, cache::CacheDbPtr db,
                            purging::PurgingDalPtr purging, IsDownloadingFn isDownloading, env::EnvPtr env) {
  // Null arguments get defaults: an empty config, the "Discard-Logger" logger and the default
  // environment.
  if (!cfg) cfg = std::make_shared<const model::Config>();
  if (!log) log = logger::GetViaName("Discard-Logger");
  if (!env) env = env::Env::Default();
  return std::make_shared<cleanup>(std::move(cfg), std::move(log), std::move(db), std::move(purging),
                                   std::move(isDownloading), std::move(env));
}

CleanupDalPtr GetCleanupDal() {
  return NewCleanupDal(model::SafeConfig().Get(), logger::Get(), cache::GetCacheDb(), purging::GetPurgingDal(),
                       RegistryIsDownloading());
}

}  // namespace fenwary::cleanup
