#include "src/scrub/scrub.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <optional>

#include "common/checksum/checksum.h"
#include "common/logger/logger.h"
#include "common/runtime/crash.h"
#include "common/runtime/strfmt.h"
#include "common/runtime/thread_annotations.h"
#include "common/runtime/units.h"
#include "src/app/app.h"
#include "src/purging/purging_dal.h"
#include "src/utils/utils.h"

namespace fenwary::scrub {
namespace {

using gateway::PackageDetails;

const std::string& kTx = app::ServiceName;
constexpr size_t kReadBlock = 1 << 20;
constexpr double kDefaultRateMiB = 50;
// Longest interval that clock arithmetic handles without overflow.
constexpr double kMaxIntervalHours = 100.0 * 366 * 24;

struct Serving {
  Mutex mu;
  std::map<std::string, int> count GUARDED_BY(mu);
};

Serving& ServingNow() {
  static auto* s = new Serving();  // never destroyed: handles may outlive statics
  return *s;
}

// The same record as when it was read: a new download, a purge or a
// deletion in between makes it another one.
bool Unchanged(const PackageDetails& now, const PackageDetails& seen) {
  return now.Status == seen.Status && now.Deleted == seen.Deleted &&
         now.DownloadTimeStampUTC == seen.DownloadTimeStampUTC && now.Checksum == seen.Checksum;
}

// The last pass kept in `path`: nothing when there is none or it cannot be
// read as a time the clock arithmetic handles.
std::optional<Time> ReadLastPass(env::Env& files, const std::string& path) {
  auto file = files.NewReadableFile(path);
  if (!file.ok()) return std::nullopt;
  char buf[32];
  auto n = file.value()->Read(0, buf, sizeof buf);
  if (!n.ok()) return std::nullopt;
  std::string_view text(buf, n.value());
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  int64_t sec = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), sec);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || sec < 0 || sec > kLastUnixSecond) {
    return std::nullopt;
  }
  return Time::FromUnix(sec);
}

// Replaces the kept time in one step, so a crash leaves the old or the new.
Error WriteLastPass(env::Env& files, const std::string& path, Time at) {
  const std::string tmp = path + ".tmp";
  auto file = files.NewWritableFile(tmp, env::WriteMode::kTruncate);
  if (!file.ok()) return file.error();
  Error err = file.value()->Append(std::to_string(at.Unix()) + "\n");
  if (!err) err = file.value()->Close();
  if (!err) err = files.Rename(tmp, path);
  if (err) (void)files.RemoveFile(tmp);
  return err;
}

class scrubber final : public Scrubber {
 public:
  explicit scrubber(Parts p) : p_(std::move(p)) {
    if (!p_.Env) p_.Env = env::Env::Default();
    if (!p_.Cfg) p_.Cfg = std::make_shared<const model::Config>();
    if (!p_.Logger) p_.Logger = logger::GetViaName("Discard-Logger");
  }

  PassStats RunPass(const CancelToken& stop) override {
    MutexLock l(passMu_);
    PassStats stats;
    auto hosted = p_.Catalogue->GetAllHostedPackages();
    if (!hosted.ok()) {
      p_.Logger->Error(kTx, "ScrubFailed", "failed to list the downloaded packages to scrub with error: %v",
                       hosted.error());
      return stats;
    }
    p_.Logger->Info(kTx, "scrubbing %d downloaded packages", hosted.value().size());
    for (const PackageDetails& rec : hosted.value()) {
      if (stop.Cancelled()) break;
      if (rec.Deleted || rec.Status != gateway::Downloaded || downloading(rec)) {
        ++stats.skipped;
        continue;
      }
      check(rec, stop, stats);
    }
    p_.Logger->Info(kTx, "scrub pass done: %d checked, %d corrupted, %d skipped, %d bytes read", stats.checked,
                    stats.corrupted, stats.skipped, stats.bytes);
    return stats;
  }

  void Loop(const CancelToken& stop) override {
    const double hours = std::min(p_.Cfg->ScrubIntervalInHours, kMaxIntervalHours);
    if (!(hours > 0)) return;
    const auto interval = std::chrono::duration_cast<Duration>(std::chrono::duration<double, std::ratio<3600>>(hours));
    Time last = lastPass();
    for (;;) {
      // A clock set back counts as no time passed.
      const Duration since = std::max(p_.Env->Now().Sub(last), Duration::zero());
      if (since < interval && p_.Env->SleepFor(interval - since, stop)) return;
      if (stop.Cancelled()) return;
      Guard([&] { RunPass(stop); },
            [&](const std::string& what, const std::string& stack) {
              p_.Logger->Error(kTx, "ScrubFailed", "panic in scrub pass with error: %s, stack trace is %s", what,
                               strfmt::Verbatim{stack});
            });
      // A pass cut short by a reload or stop is due again at once.
      if (stop.Cancelled()) return;
      last = p_.Env->Now();
      keepLastPass(last);
    }
  }

 private:
  bool downloading(const PackageDetails& rec) const {
    return p_.IsDownloading && p_.IsDownloading(rec.Checksum);
  }

  // The kept time of the last pass; without one, now, kept as the start of
  // the count, so that later generations do not start it again.
  Time lastPass() {
    const Time now = p_.Env->Now();
    if (p_.LastPassFile.empty()) return now;
    // One kept in the future (a clock set back since) counts as now.
    if (auto kept = ReadLastPass(*p_.Env, p_.LastPassFile)) return std::min(*kept, now);
    keepLastPass(now);
    return now;
  }

  void keepLastPass(Time at) {
    if (p_.LastPassFile.empty()) return;
    if (Error err = WriteLastPass(*p_.Env, p_.LastPassFile, at)) {
      p_.Logger->Warn(kTx, "could not keep the time of the last scrub pass in %s: %v", p_.LastPassFile, err);
    }
  }

  double rateBytesPerSecond() const {
    const double mib = p_.Cfg->ScrubReadRateInMBPerSecond > 0 ? p_.Cfg->ScrubReadRateInMBPerSecond : kDefaultRateMiB;
    return mib * static_cast<double>(kMiB);
  }

  // Reads the package through, paced to the read rate, and acts on a
  // mismatch.
  void check(const PackageDetails& rec, const CancelToken& stop, PassStats& stats) {
    auto type = utils::ValidateChecksumAlgo(rec.HashAlgorithm);
    auto hasher = type.ok() ? checksum::NewHasher(type.value()) : Result<std::unique_ptr<checksum::Hasher>>(type.error());
    if (!hasher.ok()) {
      ++stats.skipped;
      return;
    }
    auto file = p_.Env->NewReadableFile(rec.FileLocation);
    if (!file.ok()) {
      // A missing file is found by the next request; nothing to compare.
      if (env::ErrnoOf(file.error()) != ENOENT) {
        p_.Logger->Warn(kTx, "scrub could not open %s: %v", rec.FileLocation, file.error());
      }
      ++stats.skipped;
      return;
    }
    const double rate = rateBytesPerSecond();
    const Time start = p_.Env->Now();
    std::unique_ptr<char[]> buf(new char[kReadBlock]);
    int64_t offset = 0;
    for (;;) {
      auto n = file.value()->Read(offset, buf.get(), kReadBlock);
      if (!n.ok()) {
        p_.Logger->Warn(kTx, "scrub could not read %s: %v", rec.FileLocation, n.error());
        ++stats.skipped;
        return;
      }
      if (n.value() == 0) break;
      if (Error err = hasher.value()->Update(std::string_view(buf.get(), n.value()))) {
        ++stats.skipped;
        return;
      }
      offset += static_cast<int64_t>(n.value());
      stats.bytes += static_cast<int64_t>(n.value());
      // Paced from the start of this package: ahead of the rate, wait.
      const Duration due = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(offset / rate));
      const Duration spent = p_.Env->Now().Sub(start);
      if (due > spent && p_.Env->SleepFor(due - spent, stop)) return;
      // Downloaded meanwhile: the next pass looks again.
      if (downloading(rec)) {
        ++stats.skipped;
        return;
      }
    }
    auto digest = hasher.value()->Sum();
    auto match = digest.ok() ? checksum::MatchDigest(type.value(), digest.value(), rec.Checksum) : Result<bool>(false);
    ++stats.checked;
    if (match.ok() && match.value()) return;
    if (remove(rec)) ++stats.corrupted;
  }

  // Removes a spoiled copy and marks its record, unless it changed or is
  // being downloaded since it was read. A copy being served goes too: its
  // transfers keep the file they have open.
  bool remove(const PackageDetails& seen) {
    {
      MutexLock l(purging::PackageRecordLock(seen.FileLocation));
      const gateway::Transaction tx{seen.Checksum};
      auto now = p_.Catalogue->GetPackageRecord(seen.FileLocation, tx);
      if (!now.ok() || !Unchanged(now.value(), seen) || downloading(seen)) return false;
      if (Error err = p_.Env->RemoveFile(seen.FileLocation)) {
        p_.Logger->Error(kTx, "ScrubFailed", "failed to remove corrupted package %s with error: %v",
                         seen.FileLocation, err);
        return false;
      }
      PackageDetails rec = now.value();
      rec.Status = std::string(gateway::DoesNotExists);
      rec.Deleted = true;
      if (Error err = p_.Catalogue->UpdatePackageRecord(rec, tx)) {
        p_.Logger->Error(kTx, "ScrubFailed", "failed to update corrupted package %s with error: %v",
                         seen.FileLocation, err);
      }
    }
    const std::string msg = strfmt::Format(
        "package at %s no longer matches its %s checksum %s; removed, the next request downloads it again%s",
        seen.FileLocation, seen.HashAlgorithm, seen.Checksum,
        IsServing(seen.FileLocation) ? " (transfers under way finish from the removed copy)" : "");
    p_.Logger->Error(kTx, "PackageCorrupted", "%s", msg);
    if (p_.Report) p_.Report(strfmt::Format("%s : %s", "PackageCorrupted", msg), std::string(kTx));
    return true;
  }

  Parts p_;
  Mutex passMu_;  // passes never overlap
};

}  // namespace

std::shared_ptr<void> PinServing(const std::string& location) {
  Serving& s = ServingNow();
  {
    MutexLock l(s.mu);
    ++s.count[location];
  }
  return std::shared_ptr<void>(nullptr, [location](void*) {
    Serving& s = ServingNow();
    MutexLock l(s.mu);
    auto it = s.count.find(location);
    if (it != s.count.end() && --it->second <= 0) s.count.erase(it);
  });
}

bool IsServing(const std::string& location) {
  Serving& s = ServingNow();
  MutexLock l(s.mu);
  return s.count.count(location) > 0;
}

ScrubberPtr NewScrubber(Parts parts) { return std::make_shared<scrubber>(std::move(parts)); }

}  // namespace fenwary::scrub
