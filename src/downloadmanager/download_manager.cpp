#include "src/downloadmanager/download_manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <array>
#include <cctype>
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <optional>
#include <random>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/downloader/resume.h"
#include "common/logger/logger.h"
#include "common/runtime/crash.h"
#include "common/runtime/paths.h"
#include "common/runtime/strfmt.h"
#include "src/app/app.h"
#include "src/downloadmanager/download_manager_impl.h"
#include "src/downloadmanager/tasks.h"

namespace fenwary::downloadmanager {

namespace {

using gateway::PackageDetails;
using gateway::Transaction;

// Header values that carry credentials are not written to log lines.
downloader::HeaderMap ForLog(const downloader::HeaderMap& h) {
  downloader::HeaderMap out = h;
  for (auto& [name, value] : out) {
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "authorization" || lower == "proxy-authorization" || lower == "cookie") value = "***";
  }
  return out;
}

const std::string& kTx = app::ServiceName;
// How often a serve-count worker bound to a token looks at it while idle.
constexpr std::chrono::milliseconds kServeCountPoll{100};
// Pause of a serve-count worker after a batch, while serves gather.
constexpr std::chrono::milliseconds kServeCountGather{5};
// Each attempt writes below a folder of its own inside the package folder,
// so a failed attempt can be undone without touching files already there.
constexpr std::string_view kAttemptPrefix = ".attempt-";

// Runs a callable when the scope is left, also by an exception.
template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ~ScopeExit() { f_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F f_;
};

std::string attemptName() {
  static std::atomic<uint64_t> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name(kAttemptPrefix);
  for (uint64_t v = rng(), i = 0; i < 16; ++i, v >>= 4) name += kHex[v & 15];
  return name + "-" + std::to_string(counter.fetch_add(1));
}

// The text after the last "/" (the whole text when there is none).
std::string afterLastSlash(const std::string& s) {
  const size_t slash = s.rfind('/');
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

class downloadManager final : public DownloadManagerDal,
                              public std::enable_shared_from_this<downloadManager> {
 public:
  explicit downloadManager(Parts p)
      : Cfg(std::move(p.Cfg)),
        Logger(std::move(p.Logger)),
        GatewayDbFactoryImpl(std::move(p.GatewayDbFactoryImpl)),
        PurgingFactoryImpl(std::move(p.PurgingFactoryImpl)),
        downloader(std::move(p.downloader)),
        DownloadingCache(std::move(p.DownloadingCache)),
        Executor(p.Executor ? std::move(p.Executor) : configuredDefaultExecutor(*Cfg)),
        Stop(std::move(p.Stop)),
        Env(p.Env ? std::move(p.Env) : env::Env::Default()),
        Report(std::move(p.Report)) {}

  // ---- download ----

  void Download(const std::string& url, const std::string& checksumValue,
                const std::string& checksumType, const std::string& endpointID,
                const Headers& headers) override {
    guarded(endpointID, [&] {
      if (Error err = DownloadingCache->AddEntry(checksumValue, url)) {
        Logger->Error(endpointID, "DownloadPacakge",
                      "failed to add in downloading cache endpointID: %v checksum: %v with error: %v ", endpointID,
                      checksumValue, err);
        return;
      }
      downloadWithRetry(url, checksumValue, checksumType, endpointID, headers);
    });
  }

  void StartDownload(const std::string& url, const std::string& checksumValue, const std::string& checksumType,
                     const std::string& endpointID, const Headers& headers) override {
    if (Error err = DownloadingCache->AddEntry(checksumValue, url)) {
      Logger->Error(endpointID, "DownloadPacakge",
                    "failed to add in downloading cache endpointID: %v checksum: %v with error: %v ", endpointID,
                    checksumValue, err);
      return;
    }
    submitRegistered(url, checksumValue, checksumType, endpointID, headers);
  }

  ReservationPtr ReserveDownload(const std::string& url, const std::string& checksumValue) override {
    if (DownloadingCache->AddEntry(checksumValue, url)) return nullptr;
    return std::make_shared<registration>(DownloadingCache, checksumValue, url);
  }

  void StartReservedDownload(const ReservationPtr& reservation, const std::string& url,
                             const std::string& checksumValue, const std::string& checksumType,
                             const std::string& endpointID, const Headers& headers) override {
    auto* held = dynamic_cast<registration*>(reservation.get());
    if (held == nullptr || !held->TakeOver()) return StartDownload(url, checksumValue, checksumType, endpointID, headers);
    submitRegistered(url, checksumValue, checksumType, endpointID, headers);
  }

  bool IsExistsInCache(const std::string& checksumValue, const std::string& url) override {
    auto entry = DownloadingCache->GetEntry(checksumValue);
    return entry.ok() && entry.value() && entry.value()->HasUrl(url);
  }

  FileLookup IsFileExists(const std::string& url, const std::string& checksumValue,
                          const std::string& checksumType, const std::string& endpointID) override {
    const std::string expected = getAbsolutePath(Cfg->DownloadPath, checksumType, checksumValue, url);
    std::string status(gateway::DoesNotExists);
    bool downloaded = false;
    // Read in place: a cached package is looked up on every request.
    GatewayDbFactoryImpl->VisitPackageRecord(expected, [&](const PackageDetails& r) {
      if (r.Status != gateway::Downloaded || r.Deleted) {
        status = r.Status;
      } else {
        downloaded = true;
      }
    });
    // The record's FileLocation is the key it was found under.
    if (downloaded) {
      if (IsFileExistsAtLocation(expected)) return serve(expected);
      Logger->Debug(endpointID, "package is not found at location %s", expected);
    }
    // The same package (type and value) may already be here under another
    // name: from another URL, a URL with a query, or a server-chosen name.
    if (auto copy = goodCopy(checksumValue, checksumType)) return serve(*copy);
    if (status == gateway::DoesNotExists) status = statusInOtherCase(url, checksumValue, checksumType);
    // Registered but not yet recorded: queued on the executor, reserved
    // while its size is probed, or between the registration and its first
    // attempt. A forced download of a blacklisted package is in progress as
    // well, though its record still says "Blacklisted".
    if ((status == gateway::DoesNotExists || status == gateway::Blacklisted) &&
        DownloadingCache->GetEntry(checksumValue).ok()) {
      status = std::string(gateway::Downloading);
    }
    return {"", status};
  }

  // ---- resume, serve counts, blacklisting ----

  void ResumeDownloads() override {
    Guard(
        [&] {
          auto stale = GatewayDbFactoryImpl->GetStaleDownloadingPackages(Env->Now());
          if (!stale.ok()) {
            Logger->Error(kTx, "ResumeDownloadsFailed", "fialed to update ResumeDownloads  with error: %v",
                          stale.error());
            return;
          }
          removeOrphanedPartials();
          if (stale.value().empty()) {
            Logger->Info(kTx, "no stale downloading packages found");
            return;
          }
          for (const PackageDetails& rec : stale.value()) {
            // A download of an earlier download folder is never resumed; the
            // stale cleanup takes its record.
            if (rec.DownloadPath.empty() || paths::Abs(rec.DownloadPath) != paths::Abs(Cfg->DownloadPath)) {
              Logger->Info(rec.Checksum, "not resuming %s: it belongs to the download folder %s", rec.FileLocation,
                           rec.DownloadPath);
              continue;
            }
            auto headers = utils::StringTOMap(rec.Headers);
            if (!headers.ok()) {
              Logger->Error(rec.Checksum, "FailedTODownloadPAckage", "failed to download package: %v with error %v",
                            rec, headers.error());
              continue;
            }
            StartDownload(rec.RequestedURL, rec.Checksum, rec.HashAlgorithm, "", headers.value());
          }
        },
        [&](const std::string& what, const std::string& stack) {
          Logger->Error(kTx, "ResumeDownloads", "panic recovered ResumeDownloads with error: %v, stack trace:  %s \n",
                        what, strfmt::Verbatim{stack});
        });
  }

  // The worker takes what is queued as one batch and then pauses briefly:
  // a busy queue is read in batches, so requests that queue a serve find
  // the worker awake and do not each wake it, and the serves of one package
  // in a batch become one catalogue write.
  void UpdatePackageServeCount(Channel<std::string>& queue) override {
    std::vector<std::string> batch;
    while (std::optional<std::string> loc = queue.Receive()) {
      batch.push_back(std::move(*loc));
      takeQueued(queue, batch, nullptr);
      serveBatch(batch);
      std::this_thread::sleep_for(kServeCountGather);
    }
  }

  void UpdatePackageServeCount(Channel<std::string>& queue, const CancelToken& stop) override {
    std::vector<std::string> batch;
    while (!stop.Cancelled()) {
      if (std::optional<std::string> loc = queue.ReceiveFor(kServeCountPoll)) {
        batch.push_back(std::move(*loc));
        takeQueued(queue, batch, &stop);
        serveBatch(batch);
        stop.WaitFor(kServeCountGather);
      } else if (queue.Closed()) {
        return;
      }
    }
  }

  void BlacklistPackage(const downloader::Response& response, const std::string& url,
                        const std::string& checksumValue, const std::string& checksumType,
                        int64_t retryCount) override {
    const std::string errorText = response.Error ? response.Error.Text() : response.ErrorCode;
    const Time now = Env->Now();
    PackageDetails rec;
    rec.Checksum = checksumValue;
    rec.HashAlgorithm = checksumType;
    rec.RequestedURL = url;
    rec.FileSizeInBytes = response.Size;
    rec.FileLocation = response.Destination;
    rec.DownloadTimeStampUTC = now;
    rec.LastAccessedTimeStampUTC = now;
    rec.Status = gateway::Blacklisted;
    rec.DownloadRetryCount = retryCount;
    rec.ServeCount = 0;
    rec.Deleted = true;
    rec.ErrorCode = response.ErrorCode;
    rec.HTTPStatus = response.StatusCode;
    rec.ErrorMessage = errorText;
    rec.DownloadPath = Cfg->DownloadPath;

    // Once, under the expected location, where requests look it up (the
    // destination names what a failed attempt wrote, which is gone).
    rec.FileLocation = getAbsolutePath(Cfg->DownloadPath, checksumType, checksumValue, url);
    storeBlacklist(rec);
    if (PurgingFactoryImpl) PurgingFactoryImpl->LimitBlacklisted();
  }

  // `serves` serves of the file at `fileLocation`, one line each, counted
  // in one write.
  Error updatePackageServeCount(const std::string& fileLocation, int64_t serves = 1) {
    Error out;
    Guard(
        [&] {
          for (int64_t i = 0; i < serves; ++i) Logger->Info("", "updatePackageServeCount absPath %s", fileLocation);
          MutexLock l(PackageRecordLock(fileLocation));
          auto rec = GatewayDbFactoryImpl->GetPackageRecord(fileLocation, Transaction{fileLocation});
          if (!rec.ok()) {
            out = rec.error();
            return;
          }
          PackageDetails r = rec.value();
          r.ServeCount += serves;
          r.LastAccessedTimeStampUTC = Env->Now();
          if (Error err = GatewayDbFactoryImpl->UpdatePackageRecord(r, Transaction{r.Checksum})) {
            out = Errorf("failed to update PackageServeCount for file:%s with error: %s", fileLocation, err);
          }
        },
        [&](const std::string& what, const std::string& stack) {
          Logger->Error("", "updatePackageServeCount",
                        "panic recovered updatePackageServeCount with error: %v, stack trace:  %s \n",
                        what, strfmt::Verbatim{stack});
          out = Error();
        });
    return out;
  }

 private:
  // ---- retry loop and one attempt ----

  void downloadWithRetry(const std::string& url, const std::string& checksumValue,
                         const std::string& checksumType, const std::string& endpointID,
                         const Headers& headers) {
    Logger->Info(endpointID, "starting background download of package with checksum %s", checksumValue);
    auto got = DownloadingCache->GetEntry(checksumValue);
    if (!got.ok()) {
      Logger->Error(endpointID, "Download package",
                    "failed to download package endpointID %s checksum: %s url %s with error: %v \n", endpointID,
                    checksumValue, url, got.error());
      return;
    }
    const cache::DownloadingCacheEntryPtr entry = got.value();

    std::optional<downloader::Response> lastResponse;
    std::string kept;  // where this requester kept the package
    bool stopped = false;
    Error diskFull;  // the write that found the disk full
    int64_t count = 0;
    int64_t upstreamBytes = 0;
    // A crash in the loop still counts as leaving: the requesters that left
    // before are settled all the same.
    bool parked = false;
    ScopeExit leftByCrash([&] {
      if (!parked) settle(*entry, entry->ParkUntilAllLeft([] {}));
    });
    {
      // The URL leaves the entry on every way out of the loop, a crash
      // included, so the requesters of the checksum can tell when all have
      // left.
      ScopeExit leave([&] { DownloadingCache->RemoveEntry(checksumValue, url); });
      while (count < Cfg->DownloadRetry) {
        if (Stop.Cancelled()) {
          stopped = true;
          break;
        }
        Logger->Info(kTx, "download retry count:  %v, endpointID: %v checksum %s url %s", count + 1, endpointID,
                     checksumValue, url);
        MutexLock attempt(entry->Locker);
        if (entry->IsSuccess) break;
        // The package may have become servable since this download was
        // asked for (a request that probed while another download ended):
        // one transfer per package.
        if (auto copy = goodCopy(checksumValue, checksumType)) {
          Logger->Info(endpointID, "package with checksum %s is already downloaded at %s", checksumValue, *copy);
          const std::string expected = getAbsolutePath(Cfg->DownloadPath, checksumType, checksumValue, url);
          if (expected != *copy) dropDownloadingRecord(expected, checksumValue);
          entry->IsSuccess = true;
          break;
        }
        auto [response, err, location] = download(url, checksumValue, checksumType, endpointID, count, headers);
        upstreamBytes += response.UpstreamBytes;
        if (!err) {
          entry->IsSuccess = true;
          kept = location;
          break;
        }
        entry->Err = err;
        // Another attempt cannot succeed on a full disk, and the package is
        // not at fault: no retry and no blacklist.
        if (outOfSpace(response.Error)) {
          diskFull = response.Error;
          break;
        }
        lastResponse = std::move(response);
        attempt.Unlock();
        Logger->Info(endpointID, "failed to download package for endpointID: %v  with error: %v,", endpointID, err);
        ++count;
        // A package over the size limit stays over it.
        if (lastResponse->ErrorCode == downloader::DownloadSizeTooLarge) break;
        // No pause after the last attempt; a stop ends the pause at once.
        if (count < Cfg->DownloadRetry && Env->SleepFor(std::chrono::seconds(Cfg->DownloadRetryDelayInSeconds), Stop)) {
          stopped = true;
          break;
        }
      }
    }

    bool success;
    {
      MutexLock l(entry->Locker);
      success = entry->IsSuccess;
    }
    if (success) {
      // Part of what the setting adds; without it the log is as before.
      if (Cfg->EnableRangeRequests && upstreamBytes > 0) {
        Logger->Info(endpointID, "upstream bytes received for checksum %s: %d", checksumValue, upstreamBytes);
      }
      // Keeps the download folder under its limit; never deletes what this
      // download has just kept.
      if (!kept.empty() && PurgingFactoryImpl) PurgingFactoryImpl->ForceCleanUpAfter(kept);
    }
    // What this requester does if every requester of the checksum fails,
    // run by whichever of them leaves last.
    auto self = shared_from_this();
    auto onFailure = [self, url, checksumValue, checksumType, endpointID, stopped, diskFull,
                      lastResponse = std::move(lastResponse), count,
                      weakEntry = std::weak_ptr<cache::DownloadingCacheEntry>(entry)] {
      self->guarded(endpointID, [&] {
        if (stopped) {
          // The record stays "Downloading" and is resumed at the next start.
          self->Logger->Info(endpointID, "download of package with checksum %s stopped with the process",
                             checksumValue);
          return;
        }
        if (diskFull) return self->giveUpOnFullDisk(url, checksumValue, checksumType, endpointID, diskFull);
        // A body cut short is of no use once every attempt has failed.
        downloader::DiscardPartial(PackageDirectory(self->Cfg->DownloadPath, checksumType, checksumValue), url);
        Error lastErr;
        if (auto entry = weakEntry.lock()) {  // held by whoever runs this
          MutexLock l(entry->Locker);
          lastErr = entry->Err;
        }
        self->Logger->Info(endpointID, "failed to download package for endpointID: %v  with error: %v", endpointID,
                           lastErr);
        if (lastResponse) self->BlacklistPackage(*lastResponse, url, checksumValue, checksumType, count);
      });
    };
    parked = true;
    settle(*entry, entry->ParkUntilAllLeft(std::move(onFailure)));
  }

  // Runs the failure tasks of the requesters of `entry` once all have left
  // (`tasks` is empty until then) and none succeeded.
  static void settle(cache::DownloadingCacheEntry& entry, const std::vector<std::function<void()>>& tasks) {
    if (tasks.empty()) return;
    {
      MutexLock l(entry.Locker);
      if (entry.IsSuccess) return;
    }
    for (const auto& task : tasks) task();
  }

  struct Attempt {
    Attempt(downloader::Response r, Error e, std::string k = "")
        : response(std::move(r)), err(std::move(e)), kept(std::move(k)) {}
    downloader::Response response;
    Error err;
    std::string kept;  // final location on success
  };

  // One attempt; on failure the response (empty for a failure before the
  // transfer) and the error.
  Attempt download(const std::string& url, const std::string& checksumValue, const std::string& checksumType,
                   const std::string& endpointID, int64_t /*count*/, const Headers& requestHeaders) {
    // Records written by earlier versions may hold headers that must not
    // travel upstream.
    Headers headers;
    for (const auto& [name, values] : requestHeaders) {
      if (ForwardedUpstream(name)) headers.emplace(name, values);
    }
    auto headerText = utils::MapTOString(headers);
    if (!headerText.ok()) {
      return {{}, Errorf("failed to download file with checksum: %s: endpointID: %v with error: %v", checksumValue,
                         endpointID, headerText.error())};
    }
    const std::string expected = getAbsolutePath(Cfg->DownloadPath, checksumType, checksumValue, url);
    Logger->Debug(endpointID, "absolute download path :%s", expected);
    if (Error err = ValidatePackageKey(checksumType, checksumValue, url)) {
      return {{}, Errorf("failed to download file with checksum: %s: endpointID: %v with error: %v", checksumValue,
                         endpointID, err)};
    }

    const Time now = Env->Now();
    PackageDetails rec;
    rec.Checksum = checksumValue;
    rec.HashAlgorithm = checksumType;
    rec.RequestedURL = url;
    rec.FileLocation = expected;
    rec.DownloadTimeStampUTC = now;
    rec.LastAccessedTimeStampUTC = now;
    rec.Status = gateway::Downloading;
    rec.Headers = headerText.value();
    rec.DownloadPath = Cfg->DownloadPath;
    if (Error err = storeDownloading(rec, checksumValue)) {
      return {{}, Errorf("failed to save file details into database for checksum: %s: endpointID: %v with error: %v",
                         checksumValue, endpointID, err)};
    }

    auto type = utils::ValidateChecksumAlgo(checksumType);
    if (!type.ok()) {
      return {{}, Errorf("checksum validation failed for checksumType: %s checksumValue %s with error: %s",
                         checksumType, checksumValue, type.error())};
    }

    const std::string packageDir = PackageDirectory(Cfg->DownloadPath, checksumType, checksumValue);
    removeLeftoverAttempts(packageDir);
    const std::string staging = paths::Join(packageDir, attemptName());

    downloader::Config config;
    config.URL = url;
    config.DownloadLocation = staging;
    config.CheckSumType = type.value();
    config.CheckSum = checksumValue;
    config.KeepOriginalName = true;
    // A transfer cut short is continued by the next attempt, or after a
    // restart, from the package folder, which outlives the attempt folders.
    if (Cfg->EnableRangeRequests) config.ResumeFolder = packageDir;
    // Also when the size probe could not tell the size.
    config.MaxSizeInMB = Cfg->MaxAllowedSizeInMBInt;
    // A URL that names no file is kept under its expected location's name.
    if (LastURLSegment(url).empty()) config.FileName = afterLastSlash(expected);
    config.Header = std::make_shared<downloader::HeaderMap>();
    utils::ApplyHeaders(*config.Header, headers);
    Logger->Info(endpointID, "downloading the package with headers %v,", ForLog(*config.Header));
    downloader::Response response = downloader->Download(config);

    // What the attempt wrote is reported under the package folder, where the
    // file would have been kept.
    const std::string name = afterLastSlash(response.Destination);
    if (!response.Destination.empty()) response.Destination = packageDir + "/" + name;

    if (response.Error) {
      if (Error err = cleanup(staging)) {
        Logger->Info(endpointID, "failed to remove temporary package %s with error: %v,", staging, err);
      }
      return {response, Errorf("download failure with error :%v endpointID: %v ", response.Error, endpointID)};
    }

    const std::string finalLocation = response.Destination;
    int64_t size = 0;
    Error moved = keepFile(paths::Join(staging, name), finalLocation, size);
    if (Error err = cleanup(staging)) {
      Logger->Info(endpointID, "failed to remove temporary package %s with error: %v,", staging, err);
    }
    if (moved) {
      response.Error = moved;
      response.ErrorCode = std::string(downloader::HandleResponseFailed);
      return {response, Errorf("download failure with error :%v endpointID: %v ", moved, endpointID)};
    }

    rec.Filename = name;
    rec.FileSizeInBytes = size;
    rec.FileLocation = finalLocation;
    rec.HTTPStatus = response.StatusCode;
    rec.Status = gateway::Downloaded;
    rec.Deleted = false;
    // Its last access is the moment it is kept: the purge by size goes by
    // this time, and a long transfer must not make the new package the
    // oldest one.
    rec.LastAccessedTimeStampUTC = Env->Now();
    if (Error err = storeRecord(rec, checksumValue)) {
      return {response, Errorf("failed to save file details into database: %v endpointID: %v  ", err, endpointID)};
    }
    if (finalLocation != expected) dropDownloadingRecord(expected, checksumValue);
    Logger->Info(endpointID, "File downloaded & saved at location: %s", finalLocation);
    downloader::Response done;
    done.UpstreamBytes = response.UpstreamBytes;
    return {done, {}, finalLocation};
  }

  static bool outOfSpace(const Error& err) {
    const int e = env::ErrnoOf(err);
    return e == ENOSPC || e == EDQUOT;
  }

  // A download the disk had no room for leaves nothing behind: no partial
  // body, no empty package folder, and a record that the next request
  // downloads again once space is freed.
  void giveUpOnFullDisk(const std::string& url, const std::string& checksumValue, const std::string& checksumType,
                        const std::string& endpointID, const Error& err) {
    const std::string packageDir = PackageDirectory(Cfg->DownloadPath, checksumType, checksumValue);
    downloader::DiscardPartial(packageDir, url);
    (void)Env->RemoveFile(packageDir);  // only when empty: other copies of the package stay
    const std::string expected = getAbsolutePath(Cfg->DownloadPath, checksumType, checksumValue, url);
    {
      MutexLock l(PackageRecordLock(expected));
      const Transaction tx{checksumValue};
      auto rec = GatewayDbFactoryImpl->GetPackageRecord(expected, tx);
      if (rec.ok() && rec.value().Status == gateway::Downloading) {
        PackageDetails r = rec.value();
        r.Status = gateway::DoesNotExists;
        r.Deleted = true;
        r.ErrorMessage = err.Text();
        (void)GatewayDbFactoryImpl->UpdatePackageRecord(r, tx);
      }
    }
    const std::string msg =
        strfmt::Format("endpointID %s downloading url %s from gateway - gateway ran out of disc space while "
                       "downloading the package: %v",
                       endpointID, url, err);
    Logger->Error(endpointID, "NotEnoughDiscSpace", "%s", msg);
    if (Report) Report(strfmt::Format("%s : %s", "NotEnoughDiscSpace", msg), std::string(kTx));
  }

  // Removes `path` and everything below it; nothing when it does not exist.
  // Only paths strictly inside the download folder are ever removed.
  Error cleanup(const std::string& path) {
    const std::string root = paths::Abs(Cfg->DownloadPath);
    const std::string target = paths::Abs(path);
    if (target == root || !paths::IsWithin(root, target)) {
      return Errorf("failed to delete file saved at location %v with error : %v", path,
                    Error::New("path is not inside the download folder"));
    }
    if (Error err = Env->RemoveAll(target)) {
      return Errorf("failed to delete file saved at location %v with error : %v", path, err);
    }
    return {};
  }

  // Attempt folders left by a process that ended mid-transfer. Attempts of
  // one checksum never overlap, so any such folder here is stale.
  void removeLeftoverAttempts(const std::string& packageDir) {
    auto names = Env->ListDir(packageDir);
    if (!names.ok()) return;
    for (const std::string& name : names.value()) {
      if (name.rfind(kAttemptPrefix, 0) == 0) cleanup(paths::Join(packageDir, name));
    }
  }

  // Partial bodies and attempt folders that no record claims, left by a
  // process that ended before the record of their download reached the
  // database: nothing would ever resume or purge them, yet they count
  // against the size limit. A package being downloaded is left alone; its
  // registration comes before any file it writes.
  void removeOrphanedPartials() {
    const std::string root = Cfg->DownloadPath;
    auto types = Env->ListDir(root);
    if (!types.ok()) return;
    for (const std::string& type : types.value()) {
      auto values = Env->ListDir(paths::Join(root, type));
      if (!values.ok()) continue;
      for (const std::string& value : values.value()) {
        const std::string packageDir = PackageDirectory(root, type, value);
        auto names = Env->ListDir(packageDir);
        if (!names.ok()) continue;
        std::vector<std::string> leftovers;
        for (const std::string& name : names.value()) {
          if (name.rfind(downloader::kPartialPrefix, 0) == 0 || name.rfind(kAttemptPrefix, 0) == 0) leftovers.push_back(name);
        }
        if (leftovers.empty() || DownloadingCache->GetEntry(value).ok()) continue;
        // An attempt never outlives its process; a partial is claimed by a
        // record of its URL.
        std::vector<std::string> claimed;
        if (auto records = GatewayDbFactoryImpl->GetPackageRecordsByChecksum(value, type); records.ok()) {
          for (const PackageDetails& r : records.value()) {
            claimed.push_back(afterLastSlash(downloader::PartialPath(packageDir, r.RequestedURL)));
            claimed.push_back(afterLastSlash(downloader::ValidatorPath(packageDir, r.RequestedURL)));
          }
        }
        for (const std::string& name : leftovers) {
          if (std::find(claimed.begin(), claimed.end(), name) != claimed.end()) continue;
          Logger->Info(kTx, "removing %s: no package record claims it", paths::Join(packageDir, name));
          if (Error err = cleanup(paths::Join(packageDir, name))) Logger->Info(kTx, "%v", err);
        }
      }
    }
  }

  // Moves the validated file into the package folder (replacing a file of
  // the same name, which holds the same content) and reads its size.
  Error keepFile(const std::string& from, const std::string& to, int64_t& size) {
    if (Error err = Env->Rename(from, to)) return err;
    auto info = Env->Stat(to);
    if (!info.ok()) return info.error();
    size = info->size;
    return {};
  }

  Error storeRecord(const PackageDetails& rec, const std::string& checksumValue) {
    MutexLock l(PackageRecordLock(rec.FileLocation));
    return GatewayDbFactoryImpl->UpdatePackageRecord(rec, Transaction{checksumValue});
  }

  // The "Downloading" record of an attempt. A servable record is never
  // replaced by it: that copy stays served until a new one is kept.
  Error storeDownloading(const PackageDetails& rec, const std::string& checksumValue) {
    MutexLock l(PackageRecordLock(rec.FileLocation));
    const Transaction tx{checksumValue};
    auto current = GatewayDbFactoryImpl->GetPackageRecord(rec.FileLocation, tx);
    if (!current.ok()) return GatewayDbFactoryImpl->AddPackageRecord(rec, tx);
    if (isServable(current.value())) return {};
    return GatewayDbFactoryImpl->UpdatePackageRecord(rec, tx);
  }

  // The "Downloading" record under the expected location once the package
  // was kept under another name.
  void dropDownloadingRecord(const std::string& expected, const std::string& checksumValue) {
    MutexLock l(PackageRecordLock(expected));
    const Transaction tx{checksumValue};
    auto rec = GatewayDbFactoryImpl->GetPackageRecord(expected, tx);
    if (rec.ok() && rec.value().Status == gateway::Downloading) {
      GatewayDbFactoryImpl->DeletePackageRecord(rec.value(), tx);
    }
  }

  void storeBlacklist(const PackageDetails& rec) {
    MutexLock l(PackageRecordLock(rec.FileLocation));
    // A failed source must not hide a good copy that shares its file name.
    auto current = GatewayDbFactoryImpl->GetPackageRecord(rec.FileLocation, Transaction{rec.Checksum});
    if (current.ok() && isServable(current.value())) {
      Logger->Info(rec.Checksum, "not blacklisting %s: it holds a downloaded copy of the package", rec.FileLocation);
      return;
    }
    if (Error err = GatewayDbFactoryImpl->UpdatePackageRecord(rec, Transaction{rec.Checksum})) {
      Logger->Error(rec.Checksum, "BlacklistPackageFailed", "failed to blacklist package for checksum: %v with error: %v ",
                    rec.Checksum, err);
    }
  }

  // Served only from inside the current download folder: a record of an
  // earlier folder would redirect to a path "/file/" refuses.
  bool isServable(const PackageDetails& r) const {
    return r.Status == gateway::Downloaded && !r.Deleted && paths::IsWithin(Cfg->DownloadPath, r.FileLocation) &&
           IsFileExistsAtLocation(r.FileLocation);
  }

  template <class F>
  void guarded(const std::string& endpointID, F&& body) {
    Guard(body, [&](const std::string& what, const std::string& stack) {
      Logger->Error(endpointID, "FailedToDownload",
                    "panic in download, download failed for endpointID: %v  with error: %s, stack trace is %s",
                    endpointID, what, strfmt::Verbatim{stack});
    });
  }

  DownloadExecutorPtr executor() const { return Executor; }

  // Runs a download whose URL is registered on the executor; the URL leaves
  // the registry when the download ends or cannot be queued.
  void submitRegistered(const std::string& url, const std::string& checksumValue, const std::string& checksumType,
                        const std::string& endpointID, const Headers& headers) {
    auto self = shared_from_this();
    const bool queued = executor()->Submit([self, url, checksumValue, checksumType, endpointID, headers] {
      self->guarded(endpointID, [&] { self->downloadWithRetry(url, checksumValue, checksumType, endpointID, headers); });
    });
    if (!queued) leaveUnstarted(*DownloadingCache, checksumValue, url);
  }

  // Takes a URL that never started out of the registry. Requesters of the
  // checksum that already left may be waiting for it to settle them.
  static void leaveUnstarted(cache::DownloadingCache& registry, const std::string& checksumValue,
                             const std::string& url) {
    auto entry = registry.GetEntry(checksumValue);
    registry.RemoveEntry(checksumValue, url);
    if (entry.ok() && entry.value()) settle(*entry.value(), entry.value()->ParkUntilAllLeft([] {}));
  }

  // A URL registered ahead of its download; it leaves the registry with the
  // handle unless the download took it over.
  class registration final : public Reservation {
   public:
    registration(cache::DownloadingCachePtr registry, std::string checksum, std::string url)
        : registry_(std::move(registry)), checksum_(std::move(checksum)), url_(std::move(url)) {}
    ~registration() override {
      if (TakeOver()) leaveUnstarted(*registry_, checksum_, url_);
    }
    // True for the first caller only.
    bool TakeOver() { return !taken_.exchange(true); }

   private:
    const cache::DownloadingCachePtr registry_;
    const std::string checksum_, url_;
    std::atomic<bool> taken_{false};
  };

  // The process-wide executor with the limit of this configuration.
  static DownloadExecutorPtr configuredDefaultExecutor(const model::Config& cfg) {
    DownloadExecutorPtr e = DefaultDownloadExecutor();
    const int64_t n = cfg.MaxConcurrentDownloads > 0 ? std::min(cfg.MaxConcurrentDownloads, kMaxConcurrentDownloads)
                                                     : kDefaultMaxConcurrentDownloads;
    e->SetMaxWorkers(static_cast<size_t>(n));
    return e;
  }

  // A served copy of the package: "Downloaded", not deleted, file present.
  std::optional<std::string> goodCopy(const std::string& checksumValue, const std::string& checksumType) {
    auto copies = GatewayDbFactoryImpl->GetPackageRecordsByChecksum(checksumValue, checksumType);
    if (!copies.ok()) return std::nullopt;
    for (const PackageDetails& r : copies.value()) {
      if (isServable(r)) return r.FileLocation;
    }
    return std::nullopt;
  }

  // The status of this URL's record when the package's folder was named
  // with the digest in another case (records keep the text they were stored
  // under); "DoesNotExists" when there is none.
  std::string statusInOtherCase(const std::string& url, const std::string& checksumValue,
                                const std::string& checksumType) {
    auto copies = GatewayDbFactoryImpl->GetPackageRecordsByChecksum(checksumValue, checksumType);
    if (copies.ok()) {
      for (const PackageDetails& r : copies.value()) {
        if (r.Checksum == checksumValue ||
            r.FileLocation != getAbsolutePath(Cfg->DownloadPath, checksumType, r.Checksum, url)) {
          continue;
        }
        // A servable copy was served already; a missing file is no copy.
        if (r.Status != gateway::Downloaded || r.Deleted) return r.Status;
      }
    }
    return std::string(gateway::DoesNotExists);
  }

  // Moves what is queued now into `batch` (up to the queue's capacity), until
  // `stop` is cancelled.
  static void takeQueued(Channel<std::string>& queue, std::vector<std::string>& batch, const CancelToken* stop) {
    while (batch.size() < queue.Capacity() && !(stop && stop->Cancelled())) {
      std::optional<std::string> more = queue.TryReceive();
      if (!more) return;
      batch.push_back(std::move(*more));
    }
  }

  // The serves of `batch` by package, in the order each package first
  // appears; empties `batch`.
  void serveBatch(std::vector<std::string>& batch) {
    std::vector<std::pair<size_t, int64_t>> counted;  // first index in batch, serves
    std::unordered_map<std::string_view, size_t> index;  // location -> entry of counted
    size_t last = 0;  // entry of counted of the previous serve
    for (size_t i = 0; i < batch.size(); ++i) {
      // Serves of one package mostly come in a row: compared, not hashed.
      if (i > 0 && batch[i] == batch[i - 1]) {
        ++counted[last].second;
        continue;
      }
      auto [it, added] = index.try_emplace(batch[i], counted.size());
      if (added) counted.emplace_back(i, 0);
      last = it->second;
      ++counted[last].second;
    }
    for (const auto& [first, serves] : counted) {
      const std::string& loc = batch[first];
      if (Error err = updatePackageServeCount(loc, serves)) {
        for (int64_t i = 0; i < serves; ++i) {
          Logger->Error(loc, "UpdatePackageServeCountFailed",
                        "failed to update PackageServeCount for file :%s with error: %s", loc, err);
        }
      }
    }
    batch.clear();
  }

  FileLookup serve(const std::string& fileLocation) {
    queueServe(fileLocation);
    FileLookup found{std::string(), std::string(gateway::Downloaded)};
    found.location.reserve(6 + fileLocation.size());
    found.location.append("/file/").append(fileLocation);
    return found;
  }

  // The caller never waits for the queue: while it is full, serves wait in
  // an overflow list that one background task feeds into it, in order.
  static void queueServe(const std::string& fileLocation) {
    struct Overflow {
      Mutex mu;
      std::deque<std::string> items GUARDED_BY(mu);
      bool feeding GUARDED_BY(mu) = false;
    };
    static auto* overflow = new Overflow();  // never destroyed: the feeder may outlive statics
    MutexLock l(overflow->mu);
    if (!overflow->feeding && ServeCountCh().TrySend(fileLocation)) return;
    overflow->items.push_back(fileLocation);
    if (overflow->feeding) return;
    overflow->feeding = true;
    BackgroundTasks().Go([] {
      for (;;) {
        std::string next;
        {
          MutexLock fl(overflow->mu);
          if (overflow->items.empty()) {
            overflow->feeding = false;
            return;
          }
          next = std::move(overflow->items.front());
          overflow->items.pop_front();
        }
        ServeCountCh().Send(std::move(next));
      }
    });
  }

  const model::ConfigPtr Cfg;
  const logger::LogPtr Logger;
  const cache::CacheDbPtr GatewayDbFactoryImpl;
  const purging::PurgingDalPtr PurgingFactoryImpl;
  const downloader::ServicePtr downloader;
  const cache::DownloadingCachePtr DownloadingCache;
  const DownloadExecutorPtr Executor;
  const CancelToken Stop;
  const env::EnvPtr Env;
  const std::function<void(const std::string&, const std::string&)> Report;
};

}  // namespace

DownloadManagerPtr NewDownloadManager(Parts parts) { return std::make_shared<downloadManager>(std::move(parts)); }

Error CheckDownloadFolder(env::Env& env, const std::string& downloadPath) {
  if (Error err = env.CreateDirs(downloadPath)) return err;
  const std::string probe = paths::Join(downloadPath, ".write-probe-" + std::to_string(::getpid()));
  auto file = env.NewWritableFile(probe, env::WriteMode::kTruncate);
  if (!file.ok()) return file.error();
  Error err = file.value()->Append("probe");
  if (Error closed = file.value()->Close(); !err) err = closed;
  if (Error removed = env.RemoveFile(probe); !err) err = removed;
  return err;
}

webclient::ClientConfig DownloadClientConfig() {
  webclient::ClientConfig c;
  c.MaxIdleConns = 100;
  c.MaxIdleConnsPerHost = 10;
  c.IdleConnTimeoutMinute = 1;
  // A large package may take as long as it needs while bytes keep coming.
  c.TimeoutMinute = 0;
  c.TimeoutMillisecond = 0;
  c.NoProgressTimeoutSecond = 60;
  c.DialTimeoutSecond = 60;
  c.DialKeepAliveSecond = 100;
  c.TLSHandshakeTimeoutSecond = 100;
  c.ExpectContinueTimeoutSecond = 100;
  c.UseIEProxy = false;
  c.ValidateSSLCertificate = true;
  return c;
}

DownloadManagerPtr GetDownloadManagerDal(const CancelToken& stop) {
  Parts p;
  p.Cfg = model::SafeConfig().Get();
  p.Stop = stop;
  p.Logger = logger::Get();
  p.GatewayDbFactoryImpl = cache::GetCacheDb();
  p.PurgingFactoryImpl = purging::GetPurgingDal();
  p.downloader = downloader::GetDownloader(DownloadClientConfig());
  p.DownloadingCache = cache::GetDownloadingCache(p.Logger);
  return NewDownloadManager(std::move(p));
}

Channel<std::string>& ServeCountCh() {
  // Never destroyed: workers may still take from it while the process ends.
  static auto* queue = new Channel<std::string>(1000);
  return *queue;
}

}  // namespace fenwary::downloadmanager
