// Tests on eight bytes of text at once, for scans that look for the first
// byte of a small set. Each test gives a word with the high bit set in the
// bytes that match; a byte above a match may be marked too (a borrow runs
// on), so a caller takes a nonzero word only as "a match in these eight"
// and finds its place byte by byte.
#pragma once

#include <cstdint>
#include <cstring>

namespace fenwary::bytewords {

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

// The eight bytes at `p`, which need no alignment.
inline uint64_t Load(const char* p) {
  uint64_t x;
  std::memcpy(&x, p, 8);
  return x;
}

// `c` in every byte.
constexpr uint64_t Spread(unsigned char c) { return kOnes * c; }

// The zero bytes of `y`.
constexpr uint64_t ZeroBytes(uint64_t y) { return (y - kOnes) & ~y & kHighs; }

// The bytes of `x` equal to `c`.
constexpr uint64_t BytesEqual(uint64_t x, unsigned char c) { return ZeroBytes(x ^ Spread(c)); }

// The bytes of `x` equal to `a` or `b`, two values that differ in one bit
// only ('"' and '&', '<' and '>').
constexpr uint64_t BytesEqualEither(uint64_t x, unsigned char a, unsigned char b) {
  return ZeroBytes((x ^ Spread(a)) & ~Spread(a ^ b));
}

// The bytes of `x` below `n` (at most 0x80).
constexpr uint64_t BytesBelow(uint64_t x, unsigned char n) { return (x - Spread(n)) & ~x & kHighs; }

}  // namespace fenwary::bytewords
