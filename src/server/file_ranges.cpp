/*
 * Decides how a file reply answers a GET or HEAD, built from small parsers for byte-range headers,
 * HTTP dates and entity-tag lists, plus builders for tags and dates. DecideFileReply works in a
 * fixed order. A conditional check can give 304. Then a Range header is gated by If-Range and
 * parsed into a 206 part or a 416. Anything else gets the whole file as 200. Every function here
 * is pure: it reads only its arguments and the constant tables.
 */
#include "src/server/file_ranges.h"

#include <array>
#include <cstdio>
#include <limits>

#include "common/runtime/timeutil.h"
#include "src/server/http_message.h"

namespace fenwary::server {

namespace {

// Serves both as the saturation value of counts and as the open end of a range.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

bool IsOWS(char c) { return c == ' ' || c == '\t'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsOWS(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsOWS(s.back())) s.remove_suffix(1);
  return s;
}

// Decimal digits only; a value beyond the 64-bit range saturates, which is
// "past the end" for a first byte and "to the end" for a last one.
bool ParseCount(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  int64_t v = 0;
  for (char c : s) {
    if (!IsDigit(c)) return false;
    const int d = c - '0';
    // Saturates before v * 10 + d could overflow. For example, v = 922337203685477580 and d = 8
    // exceed (kMax - 8) / 10 = 922337203685477579, so the result becomes kMax. Once saturated it
    // stays kMax.
    v = v > (kMax - d) / 10 ? kMax : v * 10 + d;
  }
  out = v;
  return true;
}

// One range spec. In the suffix form "-N", suffixLength is N and first and last are unused.
struct Spec {
  bool suffix = false;
  int64_t first = 0;
  int64_t last = kMax;  // open end
  int64_t suffixLength = 0;
};

// "500-" keeps last at kMax, and "500-100" is refused. "-0" parses here and is judged
// unsatisfiable in ParseRange.
bool ParseSpec(std::string_view s, Spec& out) {
  const size_t dash = s.find('-');
  if (dash == std::string_view::npos) return false;
  const std::string_view a = s.substr(0, dash), b = s.substr(dash + 1);
  if (a.empty()) {
    out.suffix = true;
    return ParseCount(b, out.suffixLength);
  }
  if (!ParseCount(a, out.first)) return false;
  if (b.empty()) return true;
  return ParseCount(b, out.last) && out.last >= out.first;
}

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// A small cursor over a date text.
class Scan {
 public:
  explicit Scan(std::string_view s) : s_(s) {}
  bool Lit(std::string_view lit) {
    if (!s_.starts_with(lit)) return false;
    s_.remove_prefix(lit.size());
    return true;
  }
  // Reads at most maxDigits digits. It fails without consuming when fewer than minDigits are
  // present. Like Lit, it moves the cursor only on success.
  bool Num(size_t minDigits, size_t maxDigits, int& out) {
    size_t n = 0;
    int v = 0;
    while (n < s_.size() && n < maxDigits && IsDigit(s_[n])) v = v * 10 + (s_[n++] - '0');
    if (n < minDigits) return false;
    s_.remove_prefix(n);
    out = v;
    return true;
  }
  bool Month(int& out) {
    for (size_t i = 0; i < kMonths.size(); ++i) {
      if (Lit(kMonths[i])) {
        out = static_cast<int>(i) + 1;
        return true;
      }
    }
    return false;
  }
  // A day name: the three-letter one, or a longer one up to `end`.
  bool DayName(bool longForm) {
    // In long form the lowercase letters after the three-letter prefix are consumed, so "Sunday"
    // leaves the cursor at the comma.
    for (std::string_view d : kDays) {
      if (!s_.starts_with(d)) continue;
      size_t n = d.size();
      if (longForm) {
        while (n < s_.size() && s_[n] >= 'a' && s_[n] <= 'z') ++n;
      }
      s_.remove_prefix(n);
      return true;
    }
    return false;
  }
  bool Clock(int& h, int& m, int& sec) {
    return Num(2, 2, h) && Lit(":") && Num(2, 2, m) && Lit(":") && Num(2, 2, sec);
  }
  bool Done() const { return s_.empty(); }

 private:
  std::string_view s_;
};

std::optional<int64_t> FromFields(int year, int month, int day, int h, int m, int sec) {
  // Fields come only from Scan::Num, so they are never negative. Second 60 is admitted for a leap
  // second.
  if (month < 1 || day < 1 || day > 31 || h > 23 || m > 59 || sec > 60) return std::nullopt;
  const Time t = Time::FromCivil(year, month, day, h, m, sec);
  // Days past the month's end (Feb 30) roll over in FromCivil: refuse them.
  if (t.UTC().day != day && sec != 60) return std::nullopt;
  return t.Unix();
}

// Tag characters exclude quotes, backslashes and spaces, so a package tag stays a plain quoted
// token.
bool IsTagChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
         c == '_' || c == '.' || c == '+' || c == '/' || c == '=';
}

}  // namespace

ParsedRange ParseRange(std::string_view header, int64_t size) {
  header = Trim(header);
  const size_t eq = header.find('=');
  // The unit is compared without regard to case. A header without '=' or with another unit yields
  // the default result.
  if (eq == std::string_view::npos || !EqualFold(header.substr(0, eq), "bytes")) return {};
  std::string_view list = header.substr(eq + 1);
  Spec one;
  int count = 0;
  while (true) {
    const size_t comma = list.find(',');
    const std::string_view item = Trim(list.substr(0, comma));
    // Empty items are skipped, so "bytes=0-1,,". counts one spec. Any malformed item discards the
    // whole header.
    if (!item.empty()) {
      Spec s;
      if (!ParseSpec(item, s)) return {};
      if (++count == 1) one = s;
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  if (count == 0) return {};
  // Several specs are reported without parsing their bounds, and DecideFileReply answers them with
  // the whole file.
  if (count > 1) return {RangeKind::Several};

  if (one.suffix) {
    if (one.suffixLength == 0) return {RangeKind::Unsatisfiable};
    // With size 1000, "-200" gives 800-999 and "-5000" is clipped to 0-999.
    const int64_t len = std::min(one.suffixLength, size);
    return {RangeKind::Single, size - len, size - 1};
  }
  if (one.first >= size) return {RangeKind::Unsatisfiable};
  // With size 1000, "500-" ends at 999 because kMax is clipped, and "1000-" is unsatisfiable.
  return {RangeKind::Single, one.first, std::min(one.last, size - 1)};
}

std::string HTTPDate(int64_t unixSec) {
  const Time::Civil c = Time::FromUnix(unixSec).UTC();
  // 0 = Sunday; 1970-01-01 was a Thursday.
  const int64_t days = unixSec >= 0 ? unixSec / 86400 : (unixSec - 86399) / 86400;
  const int64_t wday = ((days + 4) % 7 + 7) % 7;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                std::string(kDays[wday]).c_str(), c.day, std::string(kMonths[c.month - 1]).c_str(),
                c.year, c.hour, c.minute, c.second);
  return buf;
}

// The three date forms are tried in turn, each with a fresh cursor, and the whole text must match
// one of them.
std::optional<int64_t> ParseHTTPDate(std::string_view text) {
  int year = 0, month = 0, day = 0, h = 0, m = 0, sec = 0;
  {  // Sun, 06 Nov 1994 08:49:37 GMT
    Scan s(text);
    if (s.DayName(false) && s.Lit(", ") && s.Num(2, 2, day) && s.Lit(" ") && s.Month(month) &&
        s.Lit(" ") && s.Num(4, 4, year) && s.Lit(" ") && s.Clock(h, m, sec) && s.Lit(" GMT") &&
        s.Done()) {
      return FromFields(year, month, day, h, m, sec);
    }
  }
  {  // Sunday, 06-Nov-94 08:49:37 GMT
    Scan s(text);
    if (s.DayName(true) && s.Lit(", ") && s.Num(2, 2, day) && s.Lit("-") && s.Month(month) &&
        s.Lit("-") && s.Num(2, 2, year) && s.Lit(" ") && s.Clock(h, m, sec) && s.Lit(" GMT") &&
        s.Done()) {
      // Two-digit years 00-69 map to 2000-2069 and 70-99 to 1970-1999, so 94 becomes 1994.
      return FromFields(year < 70 ? 2000 + year : 1900 + year, month, day, h, m, sec);
    }
  }
  {  // Sun Nov  6 08:49:37 1994
    Scan s(text);
    // The optional extra space accepts the padded one-digit day in "Nov  6".
    if (s.DayName(false) && s.Lit(" ") && s.Month(month) && s.Lit(" ") && (s.Lit(" ") || true) &&
        s.Num(1, 2, day) && s.Lit(" ") && s.Clock(h, m, sec) && s.Lit(" ") && s.Num(4, 4, year) &&
        s.Done()) {
      return FromFields(year, month, day, h, m, sec);
    }
  }
  return std::nullopt;
}

// "*" matches any tag. A "W/" prefix is dropped and the quoted part is compared exactly, which
// makes this a weak comparison. An unclosed quote ends the search with false.
bool ETagListMatches(std::string_view list, std::string_view etag) {
  list = Trim(list);
  if (list == "*") return true;
  size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && (IsOWS(list[i]) || list[i] == ',')) ++i;
    if (i >= list.size()) break;
    if (list.substr(i).starts_with("W/")) i += 2;
    if (i < list.size() && list[i] == '"') {
      const size_t close = list.find('"', i + 1);
      if (close == std::string_view::npos) return false;
      if (list.substr(i, close - i + 1) == etag) return true;
      i = close + 1;
    } else {
      // Not a tag: skip to the next member.
      const size_t comma = list.find(',', i);
      i = comma == std::string_view::npos ? list.size() : comma + 1;
    }
  }
  return false;
}

std::string PackageETag(std::string_view checksumType, std::string_view checksumValue) {
  // An empty result means no usable tag. EntityTag then falls back to a file tag.
  if (checksumType.empty() || checksumValue.empty()) return {};
  for (std::string_view part : {checksumType, checksumValue}) {
    for (char c : part) {
      if (!IsTagChar(c)) return {};
    }
  }
  std::string tag = "\"";
  // ("sha256", "ab12") gives "sha256-ab12" in quotes.
  tag.append(checksumType).append("-").append(checksumValue).append("\"");
  return tag;
}

std::string FileETag(int64_t size, int64_t mtimeNs) {
  char buf[64];
  // The tag is size and nanosecond time in hex: size 255 and time 16 give "ff-10" in quotes.
  std::snprintf(buf, sizeof buf, "\"%llx-%llx\"", static_cast<unsigned long long>(size),
                static_cast<unsigned long long>(mtimeNs));
  return buf;
}

// Adding device and inode changes the tag when a file is replaced, even if its size and time stay
// the same.
std::string FileETag(int64_t size, int64_t mtimeNs, uint64_t device, uint64_t inode) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "\"%llx-%llx-%llx-%llx\"", static_cast<unsigned long long>(size),
                static_cast<unsigned long long>(mtimeNs), static_cast<unsigned long long>(device),
                static_cast<unsigned long long>(inode));
  return buf;
}

FileReply DecideFileReply(const FileConditions& c, const FileFacts& f) {
  FileReply whole{200, 0, f.size, {}};
  const bool get = c.method == "GET";
  if (!get && c.method != "HEAD") return whole;

  // If-None-Match takes precedence: when it is present, If-Modified-Since is not read. Either
  // check can give 304, for HEAD as well as GET.
  if (!c.ifNoneMatch.empty()) {
    if (ETagListMatches(c.ifNoneMatch, f.etag)) return {304, 0, 0, {}};
  } else if (!c.ifModifiedSince.empty()) {
    const std::optional<int64_t> since = ParseHTTPDate(Trim(c.ifModifiedSince));
    if (since && f.mtimeSec <= *since) return {304, 0, 0, {}};
  }

  // Ranges apply only to GET with a Range header and a non-empty file.
  if (!get || c.range.empty() || f.size == 0) return whole;
  if (!c.ifRange.empty()) {
    const std::string_view v = Trim(c.ifRange);
    bool holds;
    // A tag must equal this file's tag exactly, and a date must equal the modification second.
    // Otherwise the whole file is sent.
    if (v.starts_with("\"") || v.starts_with("W/")) {
      holds = v == f.etag;  // strong comparison: a weak tag never matches
    } else {
      const std::optional<int64_t> at = ParseHTTPDate(v);
      holds = at && *at == f.mtimeSec;
    }
    if (!holds) return whole;
  }

  const ParsedRange r = ParseRange(c.range, f.size);
  switch (r.kind) {
    case RangeKind::Single:
      // With size 1000, "bytes=0-499" gives offset 0, length 500 and "bytes 0-499/1000".
      return {206, r.first, r.last - r.first + 1,
              "bytes " + std::to_string(r.first) + "-" + std::to_string(r.last) + "/" +
                  std::to_string(f.size)};
    case RangeKind::Unsatisfiable:
      return {416, 0, 0, "bytes */" + std::to_string(f.size)};
    case RangeKind::Ignored:
    case RangeKind::Several:
      break;
  }
  return whole;
}

}  // namespace fenwary::server
