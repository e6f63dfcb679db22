// The download service: one URL into one file of a folder, with mirror
// sites, retries of temporary statuses, a direct retry when the configured
// proxy fails, file naming from the response, and checksum validation.
//
// A `Config` describes one download and is changed by `Download` (the URL
// while mirrors are tried, the derived file name); use it for one call only.
// A `Service` may be shared by any number of threads: each `Download` runs
// on its caller's thread and all of them share one pooled web client.
//
// Files are written to a temporary file in `DownloadLocation` and renamed to
// their final name only when the whole body has arrived, so a failed
// transfer never leaves a partial file under the final name. A name taken
// from a server ("Content-Disposition" or the URL) is reduced to one plain
// path element; only "http" and "https" URLs are fetched, redirects
// included.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/checksum/checksum.h"
#include "common/logger/log.h"
#include "common/runtime/error.h"
#include "common/runtime/env.h"
#include "common/runtime/timeutil.h"
#include "common/webclient/webclient.h"

namespace fenwary::downloader {

namespace http {
class serviceImpl;
}

// Error codes of a failed `Response`.
inline constexpr std::string_view RequestCreationFailed = "RequestCreationFailed";
inline constexpr std::string_view WithoutProxyRequestExecutionFailed = "WithoutProxyRequestExecutionFailed";
inline constexpr std::string_view RequestExecutionFailed = "RequestExecutionFailed";
inline constexpr std::string_view HandleResponseFailed = "HandleResponseFailed";
inline constexpr std::string_view ChecksumServiceCreationFailed = "ChecksumServiceCreationFailed";
inline constexpr std::string_view FileReadingFailed = "FileReadingFailed";
inline constexpr std::string_view ChecksumValidationFailed = "ChecksumValidationFailed";
inline constexpr std::string_view DownloadSizeTooLarge = "DownloadSizeTooLarge";
// What a refusal by the size limit says: the package's whole MiB and the
// limit, also when the size probe refuses it before any transfer.
Error SizeTooLarge(int64_t bytes, int64_t maxSizeInMB);

struct MirrorSites {
  std::string MirrorURL;
};

// Request headers of a download; shared by copies of a `Config`.
using HeaderMap = std::map<std::string, std::string>;
using StatusSet = std::unordered_map<int, bool>;  // a status counts when mapped to true

// {404, 429}
const StatusSet& defaultRetryableStatuses();

class Config {
 public:
  std::string URL;
  std::string FileName;
  std::string DownloadLocation;
  std::string TransactionID;
  std::string CheckSum;
  bool KeepOriginalName = false;
  checksum::Type CheckSumType;
  std::string UserAgent;  // not sent
  int BufferSize = 0;     // not applied
  std::shared_ptr<HeaderMap> Header;
  std::function<logger::LogPtr()> LoggerFunc;
  int DownloadRetryCount = 0;
  Duration DownloadRetryDelay{0};
  std::vector<downloader::MirrorSites> MirrorSites;
  std::optional<StatusSet> RetryableStatuses;
  // Folder that keeps a body cut short between calls for the same URL, so
  // that the next call asks only for the rest ("Range" with "If-Range");
  // empty: every call starts from the first byte. See resume.h.
  std::string ResumeFolder;
  // Largest file in whole mebibytes: a body whose size (rounded down to
  // mebibytes) is above it fails with "DownloadSizeTooLarge", from its
  // announced length before any byte is read, else once the bytes received
  // pass it. Compared as unsigned numbers: a negative value never refuses.
  int64_t MaxSizeInMB = -1;

  // DownloadRetryCount, or 1 when it is 0.
  int GetDownloadRetryCount() const;
  // RetryableStatuses, or the default set when absent.
  const StatusSet& GetRetryableStatuses() const;
  // LoggerFunc's logger, or the "downloader-service" logger that discards
  // everything.
  logger::LogPtr Logger() const;
  // UserAgent, or "downloader".
  std::string UsrAgent() const;
  // BufferSize, or 32768.
  int BuffSize() const;
  // The cached file name: FileName when set, otherwise a generated name
  // ("fenwary" and the Unix time in nanoseconds) or "." when the original
  // name is kept but not known yet. A successful download replaces the
  // cached value with the name actually written.
  std::string GenerateFileName();
  // DownloadLocation + "/" + GenerateFileName().
  std::string Destination();

 private:
  friend class http::serviceImpl;
  std::string generatedFileName;
  int64_t receivedBytes = 0;  // body bytes of the package read in this call
  // Digest of the body written to FileName, computed while it arrived
  // (empty when none was computed); the validation uses it instead of
  // reading the file again.
  std::string receivedDigest;
};

struct Response {
  fenwary::Error Error;
  std::string ErrorCode;
  std::string Destination;
  int64_t Size = 0;  // set only with "ChecksumValidationFailed"
  int StatusCode = 0;
  std::shared_ptr<downloader::Config> Config;  // not filled
  bool MirrorFailure = false;
  fenwary::Error MirrorFailureError;
  // Package body bytes read from upstream by the call, whatever its outcome.
  int64_t UpstreamBytes = 0;
};

class Service {
 public:
  virtual ~Service() = default;
  // Never fails otherwise than through the response.
  virtual Response Download(Config& config) = 0;
};

using ServicePtr = std::shared_ptr<Service>;

// Longest file name the file systems in use take, in bytes.
inline constexpr size_t kMaxFileNameBytes = 255;

// `name` when it fits in kMaxFileNameBytes; otherwise a prefix of it (cut
// at a character boundary), "-", the first 16 hexadecimal digits of the
// SHA-256 digest of the whole name and its extension (when the extension
// is short), so two long names stay distinct.
std::string ShortenFileName(const std::string& name);

// The HTTP download service over the TLS web client built from `config`,
// writing through `env`.
ServicePtr GetDownloader(const webclient::ClientConfig& config, env::EnvPtr env = env::Env::Default());

}  // namespace fenwary::downloader
