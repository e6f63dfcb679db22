/*
 * Produces random version-4 UUID text from OpenSSL's generator, for reply transaction IDs.
 */
#include "src/model/transaction_id.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <array>

namespace fenwary::model {

Result<std::string> NewTransactionID() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    char buf[256] = {0};
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    return Error::New(std::string("random source failed: ") + buf);
  }
  // These bits make the 13th hex digit 4 and the 17th one of 8, 9, a or b.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 yield groups of 8-4-4-4-12.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0f];
  }
  return out;
}

}  // namespace fenwary::model
