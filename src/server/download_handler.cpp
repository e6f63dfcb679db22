#include "src/server/download_handler.h"

#include <array>
#include <cctype>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "apimodel/gateway/records.h"
#include "common/checksum/checksum.h"
#include "common/downloader/downloader.h"
#include "common/runtime/crash.h"
#include "common/runtime/paths.h"
#include "common/runtime/strfmt.h"
#include "common/runtime/text.h"
#include "common/runtime/thread_annotations.h"
#include "common/runtime/units.h"
#include "src/downloadmanager/download_manager.h"
#include "src/downloadmanager/tasks.h"
#include "src/server/client_stats.h"

namespace fenwary::server {

namespace {

Result<bool> parseBool(const std::string& s) {
  static constexpr std::array<std::string_view, 6> yes = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> no = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto v : yes) {
    if (s == v) return true;
  }
  for (auto v : no) {
    if (s == v) return false;
  }
  return Errorf("ParseBool: parsing %q: invalid syntax", s);
}

// Request times go to the local database from one background task: a
// request never waits for a database write (an open, a commit and a close),
// and the requests of one client that arrive meanwhile become one write.
class RequestTimes {
 public:
  static RequestTimes& Get() {
    static auto* instance = new RequestTimes();  // never destroyed: its task may outlive statics
    return *instance;
  }

  void Record(const dal::GatewayDbPtr& db, const logger::LogPtr& log, const std::string& endpointID) {
    MutexLock l(mu_);
    Key key{db.get(), endpointID};
    if (pending_.count(key) == 0) {
      pending_.emplace(key, Item{db, log, endpointID});
      order_.push_back(key);
    }
    if (writing_) return;
    writing_ = true;
    downloadmanager::BackgroundTasks().Go([this] { drain(); });
  }

 private:
  using Key = std::pair<const void*, std::string>;
  struct Item {
    dal::GatewayDbPtr db;
    logger::LogPtr log;
    std::string endpointID;
  };

  // Each pass first lets requests gather, so a busy client costs one write
  // per pass and the task is not restarted for every request.
  void drain() EXCLUDES(mu_) {
    for (;;) {
      std::this_thread::sleep_for(kGather);
      std::vector<Item> batch;
      {
        MutexLock l(mu_);
        if (order_.empty()) {
          writing_ = false;
          return;
        }
        batch.reserve(order_.size());
        for (const Key& key : order_) {
          auto it = pending_.find(key);
          batch.push_back(std::move(it->second));
          pending_.erase(it);
        }
        order_.clear();
      }
      for (const Item& item : batch) write(item);
    }
  }

  static void write(const Item& item) {
    // The serving object may be gone by now; the counts need only the
    // local database.
    Error err;
    Guard([&] { err = ClientStats(item.db).Touch(item.endpointID); },
          [&](const std::string& what, const std::string&) { err = Error::New(what); });
    if (err) {
      item.log->Error(item.endpointID, "ErrClientStats",
                      "Failed to update clients lastRequestedTime, endpointID: %s, error: %v  ", item.endpointID, err);
    }
  }

  static constexpr std::chrono::milliseconds kGather{20};

  Mutex mu_;
  std::map<Key, Item> pending_ GUARDED_BY(mu_);
  std::deque<Key> order_ GUARDED_BY(mu_);
  bool writing_ GUARDED_BY(mu_) = false;
};

}  // namespace

void RecordRequestTime(const DownloadServices& s, const std::string& endpointID) {
  RequestTimes::Get().Record(s.DBGatewayHandle, s.Logger, endpointID);
}

utils::Headers DownloadRequestHeaders(const Request& r) {
  utils::Headers out;
  for (const auto [name, value] : r.Headers) {
    if (downloadmanager::ForwardedUpstream(name)) {
      out[text::CanonicalHeaderKey(name)].emplace_back(value);
    }
  }
  return out;
}

std::string FileRedirectLocation(const std::string& location) {
  const bool trailing = !location.empty() && location.back() == '/';
  std::string clean = paths::Clean(location);
  if (trailing && clean.back() != '/') clean += '/';
  EscapePathInPlace(clean);
  return clean;
}

Error validateDownloadRequestHeaders(const std::string& url, const std::string& endpointID,
                                     const std::string& hostName, const std::string& checksumType,
                                     const std::string& checksumValue) {
  if (url.empty() || endpointID.empty() || hostName.empty()) {
    return Errorf("invalid parameter passed in request header url: %s endpointID: %s hostName: %s ", url, endpointID,
                  hostName);
  }
  if (!checksumType.empty() && checksumType != checksum::NONE().Name && checksumValue.empty()) {
    return Errorf("invalid parameter passed in request header for checksumType %s checksumValue: %s", checksumType,
                  checksumValue);
  }
  return {};
}

namespace {

// The size check with the probe's outcome, then the start of the download.
// `reserved` (may be null) holds the download's registration while the size
// is probed; a refusal drops it with the handle.
void afterSizeProbe(const DownloadServices& s, const Result<int64_t>& size, const std::string& url,
                    const std::string& checksumValue, const std::string& checksumType, const std::string& endpointID,
                    const std::string& status, ResponseWriter& w, const Request& r,
                    const downloadmanager::ReservationPtr& reserved) {
  if (!size.ok()) {
    s.Logger->Warn(endpointID, "Download size could not be determined, but will attempt download: %s", size.error());
  } else {
    const int64_t bytes = size.value();
    s.Logger->Debug(endpointID, "Download size amounts to %d bytes for url %s", bytes, url);
    const int64_t sizeMB = static_cast<int64_t>(static_cast<uint64_t>(bytes) / static_cast<uint64_t>(kMiB));
    const int64_t limit = s.Cfg->MaxAllowedSizeInMBInt;
    // Compared as unsigned numbers: a negative limit never refuses.
    if (static_cast<uint64_t>(limit) < static_cast<uint64_t>(sizeMB)) {
      s.sendError(endpointID, url, std::string(downloader::DownloadSizeTooLarge),
                  downloader::SizeTooLarge(bytes, limit).Text(), w, r);
      return;
    }
    auto free = utils::GetDiskSpaceFreeByPath(s.Cfg->DownloadPath);
    if (!free.ok()) {
      s.Logger->Warn(endpointID, "Disc Space Free could not be determined, but will attempt download: %s",
                     free.error());
    } else {
      s.Logger->Debug(endpointID, "Disc Space Free amounts to %d bytes", free.value());
      if (static_cast<uint64_t>(bytes) > free.value()) {
        s.sendError(endpointID, url, "NotEnoughDiscSpace",
                    strfmt::Format("gateway does not have enough space to fetch package, disc space free %d bytes, "
                                   "package size %d bytes",
                                   free.value(), bytes),
                    w, r);
        return;
      }
    }
  }

  // Registered now and run on the bounded download executor with copies of
  // what it needs: the request is gone once the reply is out.
  Guard([&] {
          if (reserved) {
            s.DownloadManagerFactoryImpl->StartReservedDownload(reserved, url, checksumValue, checksumType, endpointID,
                                                                DownloadRequestHeaders(r));
          } else {
            s.DownloadManagerFactoryImpl->StartDownload(url, checksumValue, checksumType, endpointID,
                                                        DownloadRequestHeaders(r));
          }
        },
        [&](const std::string& what, const std::string& stack) {
          s.Logger->Error(endpointID, "FailedToDownload",
                          "panic in download, download failed for endpointID: %v  with error: %s, stack trace is %s",
                          endpointID, what, strfmt::Verbatim{stack});
        });
  s.renderResponse(w, r, status, "package is being downloaded", 404);
}

// Where the server can wait for the reply, the probe runs on the probe
// executor and the request holds no thread meanwhile.
void sizeCheckThenStart(const DownloadServices& s, const std::string& url, const std::string& checksumValue,
                        const std::string& checksumType, const std::string& endpointID, const std::string& status,
                        ResponseWriter& w, const Request& r, downloadmanager::ReservationPtr reserved = nullptr) {
  DeferredReplyPtr reply = s.Probes ? w.Defer() : nullptr;
  if (!reply) {
    afterSizeProbe(s, utils::DownloadSize(url), url, checksumValue, checksumType, endpointID, status, w, r, reserved);
    return;
  }
  // The probe keeps copies of the services (but not of the executor, which
  // must not hold itself), so it never depends on the server object.
  DownloadServices held = s;
  held.Probes = nullptr;
  s.Probes->Submit(url, [held = std::move(held), reply, url, checksumValue, checksumType, endpointID, status,
                         reserved = std::move(reserved)](const Result<int64_t>& size) {
    afterSizeProbe(held, size, url, checksumValue, checksumType, endpointID, status, reply->Writer(), reply->Req(),
                   reserved);
    reply->Finish();
  });
}

}  // namespace

void downloadWithSizeCheck(const DownloadServices& s, const std::string& url, const std::string& checksumValue,
                           const std::string& checksumType, const std::string& endpointID,
                           const std::string& status, ResponseWriter& w, const Request& r) {
  afterSizeProbe(s, utils::DownloadSize(url), url, checksumValue, checksumType, endpointID, status, w, r, nullptr);
}

void download(const DownloadServices& s, ResponseWriter& w, const Request& r) {
  const std::string url = r.Headers.Get("url");
  const std::string checksumTypeText = r.Headers.Get("checksumType");
  std::string checksumValue = r.Headers.Get("checksumValue");
  const std::string endpointID = r.Headers.Get("endpointID");
  const std::string hostName = r.Headers.Get("hostName");
  const std::string forceText = r.Headers.Get("forceDownload");

  bool force = false;
  if (!forceText.empty()) {
    auto parsed = parseBool(forceText);
    if (!parsed.ok()) {
      s.renderResponse(w, r, "InvalidForceDownload",
                       strfmt::Format("Failed to convert forceDownload flag to boolean with error: %s", parsed.error()),
                       400);
      return;
    }
    force = parsed.value();
  }

  s.Logger->Info(endpointID,
                 "received request: url: %v endpointID: %v hostName: %v checksumType: %v checksumValue: %v "
                 "forcedownload %v",
                 url, endpointID, hostName, checksumTypeText, checksumValue, forceText);

  auto type = utils::ValidateChecksumAlgo(checksumTypeText);
  if (!type.ok()) {
    s.renderResponse(w, r, gateway::DoesNotExists,
                     strfmt::Format("checksum validation failed for checksumType: %s checksumValue %s with error: %s",
                                    checksumTypeText, checksumValue, type.error()),
                     412);
    return;
  }
  const std::string checksumType = type.value().Name;
  s.Logger->Info(endpointID, "checksum %+v", type.value());

  if (Error err = validateDownloadRequestHeaders(url, endpointID, hostName, checksumType, checksumValue)) {
    s.renderResponse(w, r, gateway::DoesNotExists, err.Text(), 412);
    return;
  }
  // The checksum value and the URL name folders and files on disk.
  const bool none = checksumType == checksum::NONE().Name;
  Error unsafe = none ? Error() : downloadmanager::ValidateChecksumValue(checksumValue);
  if (!unsafe) unsafe = downloadmanager::ValidatePackageURL(url);
  if (unsafe) {
    s.renderResponse(w, r, gateway::DoesNotExists, unsafe.Text(), 412);
    return;
  }
  // One package per digest, whatever the case it is written in; new
  // packages are kept under the lower-case text.
  checksumValue = text::ToLower(checksumValue);

  RecordRequestTime(s, endpointID);

  if (none) {
    Result<std::string> digest = s.ChecksumServiceImpl
                                     ? checksum::CalculateText(*s.ChecksumServiceImpl, url)
                                     : Result<std::string>(Error::New("no checksum service"));
    if (!digest.ok()) {
      s.renderResponse(w, r, gateway::DoesNotExists, "something went wrong", 500);
      return;
    }
    checksumValue = digest.value();
  }

  const downloadmanager::FileLookup found =
      s.DownloadManagerFactoryImpl->IsFileExists(url, checksumValue, checksumType, endpointID);
  s.Logger->Info(endpointID, "current status of package is %s", found.status);

  if (found.status == gateway::Downloaded && !found.location.empty()) {
    Redirect(w, r, FileRedirectLocation(found.location), 302);
    return;
  }
  if (force && !s.DownloadManagerFactoryImpl->IsExistsInCache(checksumValue, url)) {
    s.Logger->Info(endpointID, "starting to force download endpointID: %s checksum: %s url: %s ", endpointID,
                   checksumValue, url);
    // Registered before the probe: a blacklisted package is then "Downloading"
    // for other clients at once, not refused until its download starts.
    downloadmanager::ReservationPtr reserved = s.DownloadManagerFactoryImpl->ReserveDownload(url, checksumValue);
    if (!reserved) {
      // Another forced request for this URL came first.
      s.renderResponse(w, r, found.status, "package is being downloaded", 404);
      return;
    }
    sizeCheckThenStart(s, url, checksumValue, checksumType, endpointID, found.status, w, r, std::move(reserved));
    return;
  }
  if (found.status == gateway::Downloading) {
    s.renderResponse(w, r, gateway::Downloading, "package is being downloaded", 404);
    return;
  }
  if (found.status == gateway::Blacklisted) {
    s.renderResponse(w, r, gateway::Blacklisted, "package is black listed", 422);
    return;
  }
  if (found.status != gateway::DoesNotExists) {
    s.renderResponse(w, r, gateway::DoesNotExists, "something went wrong", 500);
    return;
  }
  sizeCheckThenStart(s, url, checksumValue, checksumType, endpointID, found.status, w, r);
}

}  // namespace fenwary::server
