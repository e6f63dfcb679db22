// The name a download is kept under, from what a server sends: the URL that
// answered and its "Content-Disposition". Whatever they hold, the name must
// be one plain element the file system takes.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/downloader/downloader.h"
#include "common/downloader/http_service.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool keepOriginal = (data[0] & 1) != 0;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  // URL, then a line feed, then the header value.
  const size_t nl = rest.find('\n');
  const std::string_view url = rest.substr(0, nl);
  const std::string_view disposition = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  const std::string name = fenwary::downloader::http::ServerFileName(url, disposition, keepOriginal);
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos || name.size() > fenwary::downloader::kMaxFileNameBytes)
    __builtin_trap();
  return 0;
}
