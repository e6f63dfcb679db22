/*
 * Maps a "/file/" request path to the file to open and its displayed name, and tests whether a
 * path falls inside the download folder once both are made absolute.
 */
#include "src/server/file_path.h"

#include "common/runtime/paths.h"

namespace fenwary::server {

FileRequest FileRequestOf(std::string_view requestPath) {
  std::string requested(requestPath);
  // Only the first "/file" found is removed, wherever it sits in the path.
  if (size_t at = requested.find("/file"); at != std::string::npos) requested.erase(at, 5);
  FileRequest out;
  // With no slash, rfind yields npos and npos + 1 wraps to 0, so the whole string becomes the
  // name.
  out.fileName = requested.substr(requested.rfind('/') + 1);
  out.toOpen = paths::Clean(requested);
  return out;
}

bool FileAccessAllowed(std::string_view downloadPath, std::string_view path) {
  const std::string clean = paths::Abs(path);
  const std::string dir = paths::Abs(downloadPath);
  return paths::IsWithin(dir, clean);
}

}  // namespace fenwary::server
