/*
 * Provides ASCII-only text helpers for HTTP: case-insensitive comparison, lower-casing, token
 * checks, canonical header names, reason phrases from Boost.Beast and Base64 through OpenSSL.
 * EqualFold compares eight bytes at a time through LowerWord and uses the bytewise Lower for texts
 * shorter than a word.
 */
#include "common/runtime/text.h"

#include <cstdint>

#include <openssl/evp.h>

#include <ostream>

#include <boost/beast/http/status.hpp>

#include "common/runtime/byte_words.h"

namespace fenwary::text {
namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

namespace {

// The eight bytes at `p` with ASCII capitals lowered, all at once: a byte
// gets 0x20 added when it is below 0x80, at least 'A' and at most 'Z'.
uint64_t LowerWord(const char* p) {
  using namespace bytewords;
  const uint64_t x = Load(p);
  const uint64_t low7 = x & ~kHighs;
  // 0x80 - 'A' is 0x3F, so a byte's high bit comes up exactly when its low seven bits are at least
  // 0x41; masking the high bits off first keeps each sum inside its own byte.
  const uint64_t atLeastA = low7 + Spread(0x80 - 'A');
  // Likewise 'Z' (0x5A) plus 0x25 is 0x7F, but '[' gives 0x80, which marks the bytes above 'Z'.
  const uint64_t aboveZ = low7 + Spread(0x80 - 'Z' - 1);
  const uint64_t capital = atLeastA & ~aboveZ & ~x & kHighs;
  // Shifting each surviving 0x80 down to 0x20 and OR-ing it in lowers the capital: 'M' 0x4D
  // becomes 0x6D.
  return x | (capital >> 2);
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  if (n < 8) {
    for (size_t i = 0; i < n; ++i) {
      if (Lower(a[i]) != Lower(b[i])) return false;
    }
    return true;
  }
  // Whole words, the last one overlapping the one before when the length
  // is not a multiple of eight.
  for (size_t i = 0; i + 8 < n; i += 8) {
    if (LowerWord(a.data() + i) != LowerWord(b.data() + i)) return false;
  }
  // For n=12 the loop compares bytes 0 to 7 and this word covers bytes 4 to 11; for n=16 the loop
  // stops at 8, leaving this word to cover 8 to 15.
  return LowerWord(a.data() + n - 8) == LowerWord(b.data() + n - 8);
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // OR-ing 0x20 folds capitals onto small letters; '@' and '[' map to '`' and '{', which fall
  // outside the range.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

void CanonicalHeaderKeyInPlace(char* name, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (!IsTokenChar(static_cast<unsigned char>(name[i]))) return;
  }
  bool upper = true;
  for (size_t i = 0; i < n; ++i) {
    char& c = name[i];
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Only a '-' makes the next letter upper case, so "x-FOO-bar" becomes "X-Foo-Bar".
    upper = c == '-';
  }
}

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  CanonicalHeaderKeyInPlace(out.data(), out.size());
  return out;
}

std::string_view StatusText(int code) {
  // Clients have always seen these three in their older wording.
  switch (code) {
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 416: return "Requested Range Not Satisfiable";
    default: break;
  }
  if (code < 100 || code > 999) return {};
  namespace bhttp = boost::beast::http;
  const auto status = bhttp::int_to_status(static_cast<unsigned>(code));
  if (status == bhttp::status::unknown) return {};
  const auto reason = bhttp::obsolete_reason(status);
  return {reason.data(), reason.size()};
}

std::string Base64(std::string_view bytes) {
  // Four characters per started group of three bytes: 5 bytes give 8.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

}  // namespace fenwary::text
