// Reading fenwary-fetch's command-line values: each helper takes the text a
// person typed and returns the value or an error that says what is wrong.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/checksum/checksum.h"
#include "common/runtime/error.h"

namespace fenwary::fetch {

// "90", "90s", "500ms", "15m", "1h", "1h30m": a positive duration (bare
// numbers are seconds).
Result<std::chrono::milliseconds> ParseDuration(std::string_view text);
// "200000", "200k", "1.5M", "1G": bytes per second (k, M, G are 1024-based).
Result<int64_t> ParseRate(std::string_view text);
// The digest in lower case, after checking its length and digits against
// the type.
Result<std::string> NormalizeDigest(const checksum::Type& type, std::string_view hex);
// "host:port" or "http://host:port/" -> "http://host:port"; http or https only.
Result<std::string> NormalizeGateway(std::string_view text);
// The file name a URL names (last path segment), when it is a plain one.
Result<std::string> OutputFromURL(std::string_view url);
// The machine's id from /etc/machine-id (or `machineIdPath`), else the host
// name.
std::string DefaultEndpointId(const std::string& machineIdPath = "/etc/machine-id");

}  // namespace fenwary::fetch
