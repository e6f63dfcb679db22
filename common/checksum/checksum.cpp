/*
 * Checksum services built on OpenSSL EVP digests. Digest reads a stream in 128 KiB blocks into an
 * evpHasher and returns the digest as lower-case hex. The MD5 and SHA services share that path and
 * differ only in how they compare the result: MD5 trims and upper-cases both sides, while SHA only
 * upper-cases and logs a mismatch. GetService returns shared, function-local service objects.
 * NewHasher gives a fresh incremental hasher, and MatchDigest checks its Sum with the same rules
 * as the matching service.
 */
#include "common/checksum/checksum.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "common/logger/logger.h"
#include "common/runtime/strfmt.h"

namespace fenwary::checksum {
namespace {

// Large enough that the digest, not the read calls, dominates.
constexpr size_t kBlockSize = 128 * 1024;

// value is the name wrapped in double quotes, so MD5 gets the four-character text "MD5" with its
// quotes; TypeFromJSON compares against this form.
Type MakeType(int order, const char* name) {
  return Type{order, name, std::string("\"") + name + "\""};
}

// Strips the six C whitespace characters from both ends; an all-blank input yields an empty view.
std::string_view TrimSpace(std::string_view s) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// ASCII letters only; every other byte passes through unchanged.
std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Two lower-case digits per byte, high nibble first: byte 0x3f becomes "3f". When n is 0 the
// result is an empty string.
std::string Hex(const unsigned char* p, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[p[i] >> 4];
    out[2 * i + 1] = kDigits[p[i] & 0x0f];
  }
  return out;
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

class evpHasher final : public Hasher {
 public:
  // NewEvpHasher calls this before handing the hasher out, so a failed EVP_MD_CTX_new (null ctx_)
  // is reported here and never reaches Update or Sum.
  Error Init(const EVP_MD* md) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), md, nullptr) != 1) {
      return Error::New("digest initialisation failed");
    }
    return {};
  }
  Error Update(std::string_view data) override {
    // Empty pieces succeed without calling OpenSSL.
    if (!data.empty() && EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1) {
      return Error::New("digest update failed");
    }
    return {};
  }
  Result<std::string> Sum() override {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // len is the real digest size: 16 bytes for MD5 give 32 hex characters, and 32 bytes for
    // SHA-256 give 64.
    if (EVP_DigestFinal_ex(ctx_.get(), out, &len) != 1) return Error::New("digest final failed");
    return Hex(out, len);
  }

 private:
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx_{EVP_MD_CTX_new()};
};

Result<std::unique_ptr<Hasher>> NewEvpHasher(const EVP_MD* md) {
  auto h = std::make_unique<evpHasher>();
  if (Error e = h->Init(md)) return e;
  return std::unique_ptr<Hasher>(std::move(h));
}

// Reads `in` to its end in blocks and returns the hex digest.
Result<std::string> Digest(const EVP_MD* md, std::istream& in) {
  auto h = NewEvpHasher(md);
  if (!h.ok()) return h.error();
  std::vector<char> buf(kBlockSize);
  for (;;) {
    // Cleared before each read, so a nonzero errno after bad() belongs to this read; otherwise the
    // error falls back to "stream error".
    errno = 0;
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const std::streamsize got = in.gcount();
    // A short last read is fed before the stream state is checked, so the final partial block is
    // part of the digest.
    if (got > 0) {
      if (Error e = h.value()->Update(std::string_view(buf.data(), static_cast<size_t>(got)))) return e;
    }
    if (in.bad()) {
      const int e = errno;
      return Error::New(e != 0 ? strfmt::Format("read: %s", std::strerror(e))
                               : std::string("read: stream error"));
    }
    // A read that comes up short sets eofbit and failbit, which ends the loop after its bytes were
    // fed; badbit was already handled above.
    if (!in) break;  // end of stream
  }
  return h.value()->Sum();
}

// Validate returns false together with this wrapped read error when Calculate fails.
Error CannotCalculate(const Error& readErr) {
  return Errorf("Checksum cannot be Calculated from downloaded component, Err : %v", readErr);
}

// An error that is its code word alone.
Error CodeWord(std::string_view code) { return Error::Coded(ErrorKind::kOther, std::string(code), std::string(code)); }

// MD5 forgives blanks around the expected text; the SHA services do not.
Result<bool> MatchMD5(std::string_view got, std::string_view checksum) {
  // Both sides are trimmed and upper-cased, so " ABC\n" matches "abc". A mismatch carries plain
  // text, not a code word.
  if (ToUpper(TrimSpace(checksum)) == ToUpper(TrimSpace(got))) return true;
  return Result<bool>(false, Error::New("Checksum validation failed"));
}

Result<bool> MatchSHA(std::string_view got, std::string_view checksum) {
  // No trimming: an expected text with a trailing newline never matches. The error carries the
  // ErrChecksumInvalid code word so callers can test for it.
  if (ToUpper(got) == ToUpper(checksum)) return true;
  logger::Get()->Trace("", "Invalid CheckSum :- Calculated checksum : %s & downloaded file checksum : %s", got,
                       checksum);
  return Result<bool>(false, CodeWord(ErrChecksumInvalid));
}

class md5Impl final : public Service {
 public:
  Result<std::string> Calculate(std::istream& in) const override { return Digest(EVP_md5(), in); }
  Result<bool> Validate(std::istream& in, std::string_view checksum) const override {
    auto got = Calculate(in);
    if (!got.ok()) return Result<bool>(false, CannotCalculate(got.error()));
    return MatchMD5(got.value(), checksum);
  }
};

class shaImpl : public Service {
 public:
  // Holds the EVP getter and calls it on every Calculate.
  explicit shaImpl(const EVP_MD* (*md)()) : md_(md) {}
  Result<std::string> Calculate(std::istream& in) const override { return Digest(md_(), in); }
  Result<bool> Validate(std::istream& in, std::string_view checksum) const override {
    auto got = Calculate(in);
    if (!got.ok()) return Result<bool>(false, CannotCalculate(got.error()));
    return MatchSHA(got.value(), checksum);
  }

 private:
  const EVP_MD* (*md_)();
};

class sha1Impl final : public shaImpl {
 public:
  sha1Impl() : shaImpl(&EVP_sha1) {}
};

class sha256Impl final : public shaImpl {
 public:
  sha256Impl() : shaImpl(&EVP_sha256) {}
};

class none final : public Service {
 public:
  // NONE never reads the stream: the digest is empty and Validate is always true.
  Result<std::string> Calculate(std::istream&) const override { return std::string(); }
  Result<bool> Validate(std::istream&, std::string_view) const override { return true; }
};

}  // namespace

// MD5 prints as {2 MD5 "MD5"}.
std::string Type::ToString() const { return strfmt::Format("{%d %s %s}", order, Name, value); }

std::string Type::ToStringFields() const {
  std::string out;
  AppendFieldsTo(out);
  return out;
}

// Logged with every download request: written in place, not formatted.
void Type::AppendFieldsTo(std::string& out) const {
  // Built by appends instead of a format call.
  out.append("{order:");
  strfmt::AppendInt(out, order);
  out.append(" Name:").append(Name).append(" value:").append(value).append("}");
}

// Function-local statics are built once, with thread-safe initialisation, and the returned
// references stay valid for the life of the program.
const Type& NONE() {
  static const Type t = MakeType(1, "NONE");
  return t;
}
const Type& MD5() {
  static const Type t = MakeType(2, "MD5");
  return t;
}
const Type& SHA1() {
  static const Type t = MakeType(3, "SHA1");
  return t;
}
const Type& SHA256() {
  static const Type t = MakeType(4, "SHA256");
  return t;
}

// " sha256 " gives SHA256; "SHA-256" or an empty text gives NONE. It never fails.
Type GetType(std::string_view text) {
  const std::string up = ToUpper(TrimSpace(text));
  for (const Type* t : {&MD5(), &SHA1(), &SHA256()}) {
    if (up == t->Name) return *t;
  }
  return NONE();
}

std::string TypeToJSON(const Type& t) { return t.value; }

// The quotes are part of the comparison: the raw JSON "md5" with its quotes gives MD5, while a
// bare md5 gives NONE.
Type TypeFromJSON(std::string_view rawJson) {
  const std::string up = ToUpper(TrimSpace(rawJson));
  for (const Type* t : {&MD5(), &SHA1(), &SHA256()}) {
    if (up == t->value) return *t;
  }
  return NONE();
}

// Equality compares order, Name and value, so a hand-built Type matching no constant gets
// ErrUnsupportedChecksumType.
Result<ServicePtr> GetService(const Type& t) {
  static const ServicePtr md5 = std::make_shared<md5Impl>();
  static const ServicePtr sha1 = std::make_shared<sha1Impl>();
  static const ServicePtr sha256 = std::make_shared<sha256Impl>();
  static const ServicePtr noneSvc = std::make_shared<none>();
  if (t == MD5()) return md5;
  if (t == SHA1()) return sha1;
  if (t == SHA256()) return sha256;
  if (t == NONE()) return noneSvc;
  return CodeWord(ErrUnsupportedType);
}

// Unlike GetService and MatchDigest, NONE is rejected here.
Result<std::unique_ptr<Hasher>> NewHasher(const Type& t) {
  if (t == MD5()) return NewEvpHasher(EVP_md5());
  if (t == SHA1()) return NewEvpHasher(EVP_sha1());
  if (t == SHA256()) return NewEvpHasher(EVP_sha256());
  return CodeWord(ErrUnsupportedType);
}

Result<bool> MatchDigest(const Type& t, std::string_view digest, std::string_view checksum) {
  if (t == MD5()) return MatchMD5(digest, checksum);
  if (t == SHA1() || t == SHA256()) return MatchSHA(digest, checksum);
  // NONE accepts any checksum.
  if (t == NONE()) return true;
  return Result<bool>(false, CodeWord(ErrUnsupportedType));
}

Result<std::string> CalculateText(const Service& s, std::string_view text) {
  // A view stream: no copy of the text.
  struct ViewBuf : std::streambuf {
    explicit ViewBuf(std::string_view v) {
      // streambuf wants char*; the const_cast is only read through, since the stream is an
      // istream. buf and in are locals that live until Calculate returns.
      char* p = const_cast<char*>(v.data());
      setg(p, p, p + v.size());
    }
  } buf(text);
  std::istream in(&buf);
  return s.Calculate(in);
}

}  // namespace fenwary::checksum
