// Byte ranges and validators of the file route.
//
// Pure decisions, no I/O: the handler stats the open file, hands its facts
// and the request's header values to `DecideFileReply`, and gets back the
// status, the slice of the file to send and the Content-Range text. Safe
// from any thread.
//
// Rules (RFC 9110): If-None-Match (any listed tag, weak comparison, or "*")
// wins over If-Modified-Since and gives 304 to GET and HEAD. Range is read
// for GET only, and only when If-Range (if sent) holds: a strong tag equal
// to ours, or a date equal to the file's time in whole seconds. One range
// gives 206; a range past the end gives 416; several ranges, an unknown
// unit or a malformed header give the whole file with 200. A zero-length
// file is always sent whole: no range of it can be written down.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fenwary::server {

struct FileFacts {
  int64_t size = 0;
  int64_t mtimeSec = 0;  // Unix seconds of the last change
  std::string etag;      // quoted strong entity tag
};

// Header values of the request, "" when absent.
struct FileConditions {
  std::string method;
  std::string range;
  std::string ifRange;
  std::string ifNoneMatch;
  std::string ifModifiedSince;
};

struct FileReply {
  int status = 200;  // 200, 206, 304 or 416
  int64_t offset = 0;
  // Body bytes a GET gets: the slice for 206, the size for 200, 0 otherwise.
  int64_t length = 0;
  std::string contentRange;  // set for 206 and 416
};

FileReply DecideFileReply(const FileConditions& c, const FileFacts& f);

// The parts, open to tests.

enum class RangeKind { Ignored, Single, Several, Unsatisfiable };
struct ParsedRange {
  RangeKind kind = RangeKind::Ignored;
  int64_t first = 0;  // Single: the inclusive bounds, within the file
  int64_t last = 0;
};
ParsedRange ParseRange(std::string_view header, int64_t size);

// IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string HTTPDate(int64_t unixSec);
// IMF-fixdate and the two obsolete forms (RFC 850, asctime) in Unix
// seconds; nothing when the text is none of them.
std::optional<int64_t> ParseHTTPDate(std::string_view text);

// True when the If-None-Match list is "*" or names `etag`, W/ ignored.
bool ETagListMatches(std::string_view list, std::string_view etag);

// A strong tag from a package's checksum; "" when type or value hold
// characters a tag cannot carry.
std::string PackageETag(std::string_view checksumType, std::string_view checksumValue);
// A strong tag from the size and modification time of a file.
std::string FileETag(int64_t size, int64_t mtimeNs);
// The same with the file's identity, so a file renamed into place gets a
// new tag even with the same size and time.
std::string FileETag(int64_t size, int64_t mtimeNs, uint64_t device, uint64_t inode);

}  // namespace fenwary::server
