// Content-type detection from the first bytes of a body, after the WHATWG
// MIME Sniffing rules: known signatures give their media type, text gives
// "text/plain; charset=utf-8", anything else "application/octet-stream".
// At most the first 512 bytes are looked at. Pure function, thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace fenwary::server {

inline constexpr size_t kSniffLen = 512;

std::string DetectContentType(std::string_view data);

}  // namespace fenwary::server
