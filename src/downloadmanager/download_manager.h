// The download manager: exactly one download per package checksum, with
// retries, recorded in the catalogue as "Downloading" then "Downloaded" (or
// "Blacklisted" once every attempt of every requester failed), followed by a
// purge by folder size.
//
// A package is identified by its checksum type and value. Its files live in
// the package directory <downloadPath>/<type>/<value>; its expected location
// (the catalogue key a request is looked up under) is the package directory
// joined with the last segment of the requested URL.
//
// `GetDownloadManagerDal()` builds a new manager from the configuration
// current at the call; all managers share the process-wide catalogue, the
// downloading registry, the serve-count queue `ServeCountCh()` and the
// per-location record locks. Every operation is safe from any thread.
// `Download` blocks for the whole download; callers run it on a background
// task (see tasks.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/runtime/error.h"
#include "common/runtime/sync.h"
#include "src/utils/utils.h"

namespace fenwary::downloader {
struct Response;
}

namespace fenwary::downloadmanager {

using Headers = utils::Headers;

// Where a package can be served from, and its status word.
struct FileLookup {
  std::string location;  // "/file/" + FileLocation when served, else ""
  std::string status;
};

// A download registered ahead of its start (see ReserveDownload).
class Reservation {
 public:
  virtual ~Reservation() = default;
};
using ReservationPtr = std::shared_ptr<Reservation>;

class DownloadManagerDal {
 public:
  virtual ~DownloadManagerDal() = default;

  // Records a package whose download failed for good as "Blacklisted",
  // under the package's expected location and under the response's
  // destination.
  virtual void BlacklistPackage(const downloader::Response& response, const std::string& url,
                                const std::string& checksumValue, const std::string& checksumType,
                                int64_t retryCount) = 0;
  // Downloads the package with retries; the outcome is in the catalogue
  // once every requester of the checksum has ended (a requester never waits
  // for the others: the last one to end settles the failures of all).
  // Returns at once when the same checksum is already being downloaded from
  // the same URL.
  virtual void Download(const std::string& url, const std::string& checksumValue,
                        const std::string& checksumType, const std::string& endpointID,
                        const Headers& headers) = 0;
  // As Download, without waiting: the download is registered at once (so
  // requests see it as "Downloading") and runs on the bounded download
  // executor, after the downloads queued before it.
  virtual void StartDownload(const std::string& url, const std::string& checksumValue,
                             const std::string& checksumType, const std::string& endpointID,
                             const Headers& headers) {
    Download(url, checksumValue, checksumType, endpointID, headers);
  }
  // Registers the download of `url` for `checksumValue` before it starts,
  // so that requests see the package as "Downloading" while its size is
  // probed. Null when that URL is already registered for the checksum. The
  // registration ends with the last copy of the handle unless
  // StartReservedDownload took it over.
  virtual ReservationPtr ReserveDownload(const std::string& url, const std::string& checksumValue) {
    (void)url;
    (void)checksumValue;
    return std::make_shared<Reservation>();
  }
  // StartDownload under a registration made by ReserveDownload for the same
  // URL and checksum.
  virtual void StartReservedDownload(const ReservationPtr& reservation, const std::string& url,
                                     const std::string& checksumValue, const std::string& checksumType,
                                     const std::string& endpointID, const Headers& headers) {
    (void)reservation;
    StartDownload(url, checksumValue, checksumType, endpointID, headers);
  }
  // True when `url` is being tried for `checksumValue` right now.
  virtual bool IsExistsInCache(const std::string& checksumValue, const std::string& url) = 0;
  // The package's location and status. A served location also queues one
  // serve on ServeCountCh() (never blocking the caller). A package without a
  // record, or blacklisted, whose download is registered (reserved or
  // queued) is "Downloading". The checksum value is compared without regard
  // to case; a record stored under the value in another case is found too.
  virtual FileLookup IsFileExists(const std::string& url, const std::string& checksumValue,
                                  const std::string& checksumType, const std::string& endpointID) = 0;
  // Restarts the downloads the catalogue still shows as "Downloading",
  // after removing partial bodies and attempt folders that no record claims
  // (left by a process that ended before their record was stored).
  virtual void ResumeDownloads() = 0;
  // The serve-count worker: one serve per location taken from `queue`,
  // until the queue is closed.
  virtual void UpdatePackageServeCount(Channel<std::string>& queue) = 0;
  // The same worker, ending once `stop` is cancelled (seen within 100 ms);
  // a serve already taken is finished first, the rest stay queued.
  virtual void UpdatePackageServeCount(Channel<std::string>& queue, const CancelToken& stop) = 0;
};

using DownloadManagerPtr = std::shared_ptr<DownloadManagerDal>;

// A new download manager from the current configuration, on the
// process-wide download executor (its limit set from the configuration).
// Pauses between attempts end when `stop` is cancelled.
DownloadManagerPtr GetDownloadManagerDal(const CancelToken& stop = CancelToken::Root());

// The process-wide serve-count queue (capacity 1000, never closed).
Channel<std::string>& ServeCountCh();

// Whether a regular file exists at `path`: false when the path is absent or
// cannot be read, false for a directory, true otherwise. Replaceable.
extern std::function<bool(const std::string& path)> IsFileExistsAtLocation;

// Whether a client's request header may travel to the upstream server.
// Hop-by-hop and framing headers never do, nor those that would change the
// bytes the upstream sends (content coding, ranges, conditions): what is
// stored must be the whole package. Names compared without regard to case.
bool ForwardedUpstream(std::string_view headerName);

// ---- package paths ----

// <downloadPath>/<checksumType>/<checksumValue>, cleaned.
std::string PackageDirectory(const std::string& downloadPath, const std::string& checksumType,
                             const std::string& checksumValue);
// The text after the last "/" of the URL as received (query included).
std::string LastURLSegment(const std::string& url);
// The name a package from `url` is kept under when the URL names none (its
// last segment is empty): the MD5 digest of the URL in hexadecimal.
std::string GeneratedFileName(const std::string& url);
// The expected location: the package directory joined with the URL's last
// segment (GeneratedFileName when that segment is empty), shortened as a
// file name to at most 255 bytes.
std::string getAbsolutePath(const std::string& downloadPath, const std::string& checksumType,
                            const std::string& checksumValue, const std::string& url);

// Refuses a package key that could lead a path out of its package
// directory: a checksum type or value that is not one plain path component,
// a URL that is not http(s), or a URL whose last segment is "." or "..".
Error ValidatePackageKey(const std::string& checksumType, const std::string& checksumValue,
                         const std::string& url);
// The checksum value alone (the rule the download endpoint applies).
Error ValidateChecksumValue(const std::string& checksumValue);
// The URL alone.
Error ValidatePackageURL(const std::string& url);

}  // namespace fenwary::downloadmanager
