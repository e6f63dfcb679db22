// Small operations shared by the gateway's modules: checksum-type names,
// client request headers travelling with a download, and five probes of the
// file system and the network.
//
// The probes are replaceable function variables (tests swap them); they are
// set to the real behaviour at start. Replace them only while no other
// thread calls them. The operations themselves are safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "apimodel/gateway/records.h"
#include "common/checksum/checksum.h"
#include "common/runtime/error.h"

namespace fenwary::utils {

// A request's header map: canonical name -> values in arrival order.
using Headers = std::map<std::string, std::vector<std::string>>;

// "MD5", "SHA1", "SHA256" (any case) give that type; "" and "NONE" (any
// case) give NONE; anything else "unsupported checksum type: <name>".
// Blanks are not trimmed.
Result<checksum::Type> ValidateChecksumAlgo(std::string_view name);

// Copies `headers` into the download request's `header` map, leaving out the
// gateway's own request headers ("url", "checksumType", "checksumValue",
// "endpointID", "hostName", "forceDownload") and the names listed in the
// current configuration's "primaryHeaders" (all compared without regard to
// case); a header with several values keeps the last.
void ApplyHeaders(std::map<std::string, std::string>& header, const Headers& headers);

// The map as a JSON object of name -> array of values, names ascending;
// "null" for an absent map (nullptr).
Result<std::string> MapTOString(const Headers& headers);
Result<std::string> MapTOString(const Headers* headers);
// The reverse; "null" gives an empty map, the empty text an error.
Result<Headers> StringTOMap(std::string_view text);

// ---- replaceable probes ----

// Size announced by a HEAD request for an http or https URL (redirects
// followed, environment proxy, 15-second limit). Errors: "Could not
// determine download size" (200 without a usable length), "Status <line>"
// (any other status), or the transport's error.
extern std::function<Result<int64_t>(const std::string& url)> DownloadSize;
// Bytes available to unprivileged users on the volume holding `path`.
extern std::function<Result<uint64_t>(const std::string& path)> GetDiskSpaceFreeByPath;
// Removes `path` and everything below it; a missing path is success.
extern std::function<Error(const std::string& path)> DeleteFile;
// Sum of the sizes of all non-directory entries below `path` (symbolic links
// not followed, counted with their own size), in whole MiB. On a walk error
// the value holds the sum so far and error() the failure.
extern std::function<Result<int64_t>(const std::string& path)> DirSizeInMB;
// Records with a blank DownloadPath and a non-blank FileLocation get
// FileLocation = downloadPath joined with it, and DownloadPath = downloadPath.
extern std::function<std::vector<gateway::PackageDetails>(const std::string& downloadPath,
                                                          std::vector<gateway::PackageDetails> packages)>
    UpdateEmptyDownloadPath;

}  // namespace fenwary::utils
