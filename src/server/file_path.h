// Which file a "/file/" request names, and whether it may be served: only
// a file below the download folder, judged on the cleaned absolute path.
#pragma once

#include <string>
#include <string_view>

namespace fenwary::server {

struct FileRequest {
  std::string toOpen;    // cleaned path of the file asked for
  std::string fileName;  // last element as asked, for messages
};

// The file named by a decoded request path ("/file" removed once).
FileRequest FileRequestOf(std::string_view requestPath);
// True for `downloadPath` itself and paths below it (a folder is refused
// later, when opened); relative paths are taken against the working
// directory.
bool FileAccessAllowed(std::string_view downloadPath, std::string_view path);

}  // namespace fenwary::server
