// JSON serialisation with a fixed form: keys in the order of the value
// (use nlohmann::ordered_json), the characters <, > and & written as \u003c,
// \u003e and \u0026 (also U+2028/U+2029 escaped), invalid UTF-8 as \ufffd.
// NaN and infinities cannot be written and fail.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "common/protocol/stream.h"
#include "common/runtime/error.h"

namespace fenwary::json {

// Compact form: no blanks, no trailing line feed.
Result<std::string> Marshal(const nlohmann::ordered_json& value);

// Writes `value` indented by three blanks per level, then one line feed.
// Failures come back as a coded error "ErrJSONFailedToSerialize" wrapping the cause.
Error Serialize(protocol::Writer& writer, const nlohmann::ordered_json& value);

// Serialize into a 4096-byte buffered writer over a growing buffer, and the
// bytes. A flush failure is the coded error "ErrFlushData".
Result<std::string> WriteByteStream(const nlohmann::ordered_json& value);

// A JSON string literal (with quotes) in the form above.
void AppendString(std::string& out, std::string_view s);

}  // namespace fenwary::json
