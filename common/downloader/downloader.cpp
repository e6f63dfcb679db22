/*
 * Supplies the fallback values behind Config's getters, the cached file name of a download and the
 * shortening of over-long names. GenerateFileName stores its first result in generatedFileName, so
 * later calls and Destination keep returning that same name until the service replaces it with the
 * name it actually wrote. Logger falls back to one discarding logger per process, built on first
 * use.
 */
#include "common/downloader/downloader.h"

#include "common/logger/logger.h"
#include "common/runtime/strfmt.h"

namespace fenwary::downloader {

const StatusSet& defaultRetryableStatuses() {
  static const StatusSet s{{404, true}, {429, true}};
  return s;
}

// Only 0 is replaced; a negative count is returned unchanged.
int Config::GetDownloadRetryCount() const { return DownloadRetryCount == 0 ? 1 : DownloadRetryCount; }

const StatusSet& Config::GetRetryableStatuses() const {
  return RetryableStatuses ? *RetryableStatuses : defaultRetryableStatuses();
}

logger::LogPtr Config::Logger() const {
  if (LoggerFunc) {
    if (logger::LogPtr l = LoggerFunc()) return l;
  }
  // Built once per process under C++ static initialization; when Create fails or yields a null
  // logger, an already registered logger of the same name is looked up instead.
  static const logger::LogPtr discard = [] {
    logger::Config c;
    c.Name = "downloader-service";
    c.Destination = logger::DISCARD_DEST();
    auto made = logger::Create(c);
    return made.has_value() && made.value() ? made.value() : logger::GetViaName(c.Name);
  }();
  return discard;
}

std::string Config::UsrAgent() const { return UserAgent.empty() ? "downloader" : UserAgent; }

int Config::BuffSize() const { return BufferSize == 0 ? 32768 : BufferSize; }

std::string Config::GenerateFileName() {
  if (!generatedFileName.empty()) return generatedFileName;
  // "." is what stays cached when KeepOriginalName is set and FileName is empty, until a download
  // names the file.
  generatedFileName.assign(1, '.');
  if (!FileName.empty()) {
    generatedFileName = FileName;
  } else if (!KeepOriginalName) {
    generatedFileName = strfmt::Format("fenwary%v%s", Time::Now().UnixNano(), FileName);
  }
  return generatedFileName;
}

std::string ShortenFileName(const std::string& name) {
  if (name.size() <= kMaxFileNameBytes) return name;
  constexpr size_t kDigestChars = 16;
  constexpr size_t kMaxExtension = 32;
  std::string ext;
  const size_t dot = name.rfind('.');
  // The extension is kept only when the dot lies within the last 32 bytes, dot included.
  if (dot != std::string::npos && name.size() - dot <= kMaxExtension) ext = name.substr(dot);
  auto sha = checksum::GetService(checksum::SHA256());
  const std::string digest = checksum::CalculateText(*sha.value(), name).value().substr(0, kDigestChars);
  // Example: a 300-byte name ending in ".txt" keeps 255 - 4 - 1 - 16 = 234 bytes, so the result is
  // 234 + 1 + 16 + 4 = 255 bytes.
  size_t keep = kMaxFileNameBytes - ext.size() - 1 - kDigestChars;
  // No UTF-8 sequence is cut in two.
  while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  return name.substr(0, keep) + "-" + digest + ext;
}

std::string Config::Destination() { return DownloadLocation + "/" + GenerateFileName(); }

}  // namespace fenwary::downloader
