/*
 * Maps a package key (checksum type, checksum value, URL) to paths below the download folder,
 * checks that key, and decides which client headers go upstream. PackageDirectory and
 * getAbsolutePath join their parts as given, so callers run ValidatePackageKey first to keep each
 * path inside its package directory. getAbsolutePath names the file after the URL's last segment,
 * or after the URL's MD5 digest when that segment is empty.
 */
#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "common/checksum/checksum.h"
#include "common/downloader/downloader.h"
#include "common/runtime/paths.h"
#include "common/runtime/strfmt.h"
#include "common/runtime/text.h"
#include "src/downloadmanager/download_manager.h"

namespace fenwary::downloadmanager {

namespace {

// A failing stat, such as an absent or unreadable path, gives false; any existing non-directory
// gives true, not only a regular file.
bool isRegularFileOrOther(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode);
}

bool hasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && text::EqualFold(s.substr(0, prefix.size()), prefix);
}

// The text after the last "/" of `url` (all of it when there is none).
std::string_view lastSegment(std::string_view url) {
  const size_t slash = url.rfind('/');
  return slash == std::string_view::npos ? url : url.substr(slash + 1);
}

}  // namespace

// Names are compared byte by byte after a length check, ignoring ASCII case, so "range" and
// "RANGE" both give false; any name not listed, even an empty one, gives true.
bool ForwardedUpstream(std::string_view headerName) {
  static constexpr std::string_view kNotForwarded[] = {
      "Host",  "Content-Length",  "Transfer-Encoding", "Connection", "Keep-Alive", "Upgrade",
      "Te",    "Trailer",         "Accept-Encoding",   "Range",      "If-Range",   "If-Match",
      "If-None-Match", "If-Modified-Since", "If-Unmodified-Since"};
  for (auto n : kNotForwarded) {
    if (n.size() == headerName.size() &&
        std::equal(n.begin(), n.end(), headerName.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return false;
    }
  }
  return true;
}

std::function<bool(const std::string& path)> IsFileExistsAtLocation = isRegularFileOrOther;

std::string PackageDirectory(const std::string& downloadPath, const std::string& checksumType,
                             const std::string& checksumValue) {
  return paths::Join(downloadPath, checksumType, checksumValue);
}

std::string LastURLSegment(const std::string& url) { return std::string(lastSegment(url)); }

// The digest covers the whole URL as received, query included, so URLs that differ only in their
// query get different names.
std::string GeneratedFileName(const std::string& url) {
  auto md5 = checksum::GetService(checksum::MD5());
  return checksum::CalculateText(*md5.value(), url).value();
}

std::string getAbsolutePath(const std::string& downloadPath, const std::string& checksumType,
                            const std::string& checksumValue, const std::string& url) {
  const std::string_view last = lastSegment(url);
  // A URL ending in "/" names no file: the package folder must never be a
  // package's location. Names short enough are joined as they stand.
  if (!last.empty() && last.size() <= downloader::kMaxFileNameBytes) {
    return paths::Join(downloadPath, checksumType, checksumValue, last);
  }
  // Both an overlong segment and a generated name go through ShortenFileName.
  const std::string name = last.empty() ? GeneratedFileName(url) : std::string(last);
  // Joined in one go: what joining the package directory and the name gives.
  return paths::Join(downloadPath, checksumType, checksumValue, downloader::ShortenFileName(name));
}

Error ValidateChecksumValue(const std::string& checksumValue) {
  if (!paths::IsPlainComponent(checksumValue)) {
    return Errorf("invalid parameter passed in request header checksumValue: %q must be a plain name "
                  "(not empty, not \".\" or \"..\", no \"/\", \"\\\" or control characters)",
                  checksumValue);
  }
  return {};
}

Error ValidatePackageURL(const std::string& url) {
  if (!hasPrefixFold(url, "http://") && !hasPrefixFold(url, "https://")) {
    return Errorf("invalid parameter passed in request header url: %q must be an http or https address", url);
  }
  const std::string_view last = lastSegment(url);
  if (last == "." || last == "..") {
    return Errorf("invalid parameter passed in request header url: %q must not end in \".\" or \"..\"", url);
  }
  return {};
}

Error ValidatePackageKey(const std::string& checksumType, const std::string& checksumValue,
                         const std::string& url) {
  // The type, then the value, then the URL are checked; the first failure's error is returned.
  if (!paths::IsPlainComponent(checksumType)) {
    return Errorf("invalid checksum type %q for a package folder", checksumType);
  }
  if (auto err = ValidateChecksumValue(checksumValue)) return err;
  return ValidatePackageURL(url);
}

}  // namespace fenwary::downloadmanager
