// JSON string literals as the gateway writes them: the usual escapes, other
// control characters as \u00XX, invalid UTF-8 as \ufffd, and, when
// `escapeHTML` is set, <, >, & and U+2028/U+2029 as \u escapes.
#pragma once

#include <string>
#include <string_view>

namespace fenwary::jsontext {

void AppendString(std::string& out, std::string_view s, bool escapeHTML);

}  // namespace fenwary::jsontext
