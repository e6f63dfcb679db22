// Text helpers every module shares: ASCII case folding, HTTP tokens,
// canonical header names, reason phrases and Base64.
#pragma once

#include <string>
#include <string_view>

namespace fenwary::text {

// Equal when compared with ASCII letters folded to lower case.
bool EqualFold(std::string_view a, std::string_view b);
// ASCII letters folded to lower case; other bytes unchanged.
std::string ToLower(std::string_view s);
// A character of an HTTP token (method or header name).
bool IsTokenChar(unsigned char c);
// Not empty and made of token characters only.
bool IsToken(std::string_view s);
// "content-type" -> "Content-Type": first letter and every letter after "-"
// upper case, the rest lower case. A name with a character outside the token
// set is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);
// The same, rewriting the `n` bytes at `name`.
void CanonicalHeaderKeyInPlace(char* name, size_t n);
// Reason phrase of an HTTP status code ("Not Found"); "" when unknown.
std::string_view StatusText(int code);
// Standard Base64 with padding.
std::string Base64(std::string_view bytes);

}  // namespace fenwary::text
