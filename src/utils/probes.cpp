// The real behaviour of the replaceable file-system and network probes.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "common/runtime/strfmt.h"
#include "common/runtime/units.h"
#include "common/webclient/client.h"
#include "common/webclient/http.h"
#include "src/utils/utils.h"

namespace fenwary::utils {
namespace {

constexpr int kHeadTimeoutMillis = 15000;

// One client for every probe, built on first use: the web client's
// connection pool, redirect handling and proxy choice, the same as for the
// downloads themselves (the environment's proxy and exclusion list; loopback
// hosts go direct).
const webclient::client::HTTPClientPtr& ProbeClient() {
  static const webclient::client::HTTPClientPtr c = [] {
    webclient::client::Config cfg;
    cfg.TimeoutMillisecond = kHeadTimeoutMillis;
    cfg.MaxIdleConnsPerHost = 4;
    cfg.IdleConnTimeoutMinute = 1;
    cfg.ValidateSSLCertificate = true;
    return webclient::client::TLS(cfg, /*ignoreProxy=*/false);
  }();
  return c;
}

Result<int64_t> downloadSize(const std::string& url) {
  auto req = webclient::NewRequest("HEAD", url);
  if (!req.ok()) return req.error();
  auto resp = ProbeClient()->Do(req.value());
  if (!resp.ok()) return resp.error();
  const webclient::Response& r = *resp.value();
  if (r.StatusCode != 200) {
    return Errorf("Status %s", r.Status.empty() ? std::to_string(r.StatusCode) : r.Status);
  }
  if (r.ContentLength <= 0) return Error::New("Could not determine download size");
  return r.ContentLength;
}

Result<uint64_t> getDiskSpaceFreeByPath(const std::string& path) {
  struct statvfs st {};
  if (statvfs(path.c_str(), &st) != 0) return Error::New(std::strerror(errno));
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

Error deleteFile(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 && errno == ENOENT) return {};
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return Errorf("failed to delete file saved at location: %s with error: %s", path, ec.message());
  return {};
}

// Adds the sizes below `path` to `sum`; the first error stops the walk. An
// entry below the root that vanished meanwhile is skipped.
Error Walk(const std::string& path, int64_t& sum, bool root = true) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    if (!root && errno == ENOENT) return {};
    return Errorf("lstat %s: %s", path, std::strerror(errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    sum += static_cast<int64_t>(st.st_size);
    return {};
  }
  DIR* d = opendir(path.c_str());
  if (!d) {
    if (!root && errno == ENOENT) return {};
    return Errorf("open %s: %s", path, std::strerror(errno));
  }
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  int readErr = errno;
  closedir(d);
  if (readErr != 0) return Errorf("readdirent %s: %s", path, std::strerror(readErr));
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    if (auto err = Walk(path == "/" ? "/" + n : path + "/" + n, sum, false)) return err;
  }
  return {};
}

Result<int64_t> dirSizeInMB(const std::string& path) {
  int64_t sum = 0;
  Error err = Walk(path, sum);
  return Result<int64_t>(sum / kMiB, err);
}

}  // namespace

std::function<Result<int64_t>(const std::string&)> DownloadSize = downloadSize;
std::function<Result<uint64_t>(const std::string&)> GetDiskSpaceFreeByPath = getDiskSpaceFreeByPath;
std::function<Error(const std::string&)> DeleteFile = deleteFile;
std::function<Result<int64_t>(const std::string&)> DirSizeInMB = dirSizeInMB;

}  // namespace fenwary::utils
