// The real behaviour of the replaceable file-system and network probes.
#include <curl/curl.h>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "common/runtime/strfmt.h"
#include "src/utils/utils.h"

namespace fenwary::utils {
namespace {

constexpr long kHeadTimeoutSeconds = 15;
constexpr long kMaxRedirects = 10;
constexpr int64_t kMiB = 1048576;

void CurlGlobalInit() {
  static const bool once = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)once;
}

std::string Env(const char* upper, const char* lower) {
  if (const char* v = std::getenv(upper); v && *v) return v;
  if (const char* v = std::getenv(lower); v && *v) return v;
  return {};
}

// Status line of the last response in a redirect chain, "404 Not Found".
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  std::string_view line(data, size * n);
  if (line.substr(0, 5) == "HTTP/") {
    auto sp = line.find(' ');
    std::string status(sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1));
    while (!status.empty() && (status.back() == '\r' || status.back() == '\n')) status.pop_back();
    *static_cast<std::string*>(user) = status;
  }
  return size * n;
}

Result<int64_t> downloadSize(const std::string& url) {
  CurlGlobalInit();
  CURL* h = curl_easy_init();
  if (!h) return Error::New("Head " + url + ": cannot create HTTP client");
  std::string status;
  char errbuf[CURL_ERROR_SIZE] = {0};
  const bool https = url.size() >= 8 && std::equal(url.begin(), url.begin() + 8, "https://",
                                                   [](char a, char b) { return std::tolower(a) == b; });
  const std::string proxy = https ? Env("HTTPS_PROXY", "https_proxy") : Env("HTTP_PROXY", "http_proxy");
  const std::string noProxy = Env("NO_PROXY", "no_proxy");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, kHeadTimeoutSeconds);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // The proxy is chosen here from the environment so that both spellings of
  // the variables count; an empty text means a direct connection.
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  if (!noProxy.empty()) curl_easy_setopt(h, CURLOPT_NOPROXY, noProxy.c_str());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &status);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = curl_easy_perform(h);
  long code = 0;
  curl_off_t length = -1;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  curl_easy_cleanup(h);
  if (rc != CURLE_OK) {
    return Errorf("Head %q: %s", url, errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
  }
  if (code != 200) {
    if (status.empty()) status = std::to_string(code);
    return Errorf("Status %s", status);
  }
  if (length <= 0) return Error::New("Could not determine download size");
  return static_cast<int64_t>(length);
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

// Adds the sizes below `path` to `sum`; the first error stops the walk.
Error Walk(const std::string& path, int64_t& sum) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return Errorf("lstat %s: %s", path, std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) {
    sum += static_cast<int64_t>(st.st_size);
    return {};
  }
  DIR* d = opendir(path.c_str());
  if (!d) return Errorf("open %s: %s", path, std::strerror(errno));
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
    if (auto err = Walk(path == "/" ? "/" + n : path + "/" + n, sum)) return err;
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
