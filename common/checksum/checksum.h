// Digest algorithms: MD5, SHA-1, SHA-256 and NONE, each as a stateless
// service that computes a lower-case hexadecimal digest of a stream or
// validates a stream against an expected text. Streams are read in blocks;
// nothing is read whole into memory. Safe from any number of threads.
#pragma once

#include <istream>
#include <memory>
#include <string>
#include <string_view>

#include "common/runtime/error.h"

namespace fenwary::checksum {

struct Type {
  int order = 0;
  std::string Name;
  std::string value;  // JSON text: the name in double quotes
  bool operator==(const Type&) const = default;
  std::string ToString() const;        // "{order Name value}"
  std::string ToStringFields() const;  // "{order:2 Name:MD5 value:\"MD5\"}"
  void AppendFieldsTo(std::string& out) const;  // ToStringFields() appended to `out`
};

const Type& NONE();
const Type& MD5();
const Type& SHA1();
const Type& SHA256();

// Error texts.
inline constexpr std::string_view ErrChecksumInvalid = "ErrChecksumInvalid";
inline constexpr std::string_view ErrUnsupportedType = "ErrUnsupportedChecksumType";

// Trimmed, upper-cased name against MD5, SHA1, SHA256; anything else NONE.
Type GetType(std::string_view text);
// JSON form: the value; reading compares the trimmed upper-cased raw JSON
// text (quotes included) and never fails.
std::string TypeToJSON(const Type& t);
Type TypeFromJSON(std::string_view rawJson);

class Service {
 public:
  virtual ~Service() = default;
  // Lower-case hex digest of everything the stream yields.
  virtual Result<std::string> Calculate(std::istream& in) const = 0;
  // Whether the stream's digest matches `checksum`; false with an error
  // on a mismatch or a read failure.
  virtual Result<bool> Validate(std::istream& in, std::string_view checksum) const = 0;
};

using ServicePtr = std::shared_ptr<const Service>;

// By type: MD5, SHA1, SHA256, NONE; anything else ErrUnsupportedChecksumType.
Result<ServicePtr> GetService(const Type& t);
// Convenience for texts held in memory.
Result<std::string> CalculateText(const Service& s, std::string_view text);

// A digest fed piece by piece, for data that is hashed while it is being
// written elsewhere (so nothing has to be read back). One thread at a time.
class Hasher {
 public:
  virtual ~Hasher() = default;
  virtual Error Update(std::string_view data) = 0;
  // Lower-case hex digest of everything fed so far; the hasher is spent.
  virtual Result<std::string> Sum() = 0;
};

// MD5, SHA1 or SHA256; anything else ErrUnsupportedChecksumType.
Result<std::unique_ptr<Hasher>> NewHasher(const Type& t);

// Whether `digest` (a lower-case hex digest of type `t`, computed while the
// data arrived) matches `checksum`, by the rules and with the errors of
// that type's Validate.
Result<bool> MatchDigest(const Type& t, std::string_view digest, std::string_view checksum);

}  // namespace fenwary::checksum
