/*
 * Converts between a Time value (Unix seconds plus a nanosecond part in [0, 1e9)) and calendar
 * fields, and writes and parses the text forms. Every constructor goes through FromUnix, which
 * normalizes the nanosecond part with floor division. UTC() splits the seconds into days and a
 * remainder, then CivilFromDays turns the days into a date. The writers build text from DateTime,
 * Fraction and Offset. The parsers read digits at fixed positions, subtract the zone offset to
 * reach UTC, and refuse any result outside years 0 to 9999.
 */
#include "common/runtime/timeutil.h"

#include <time.h>

#include <charconv>
#include <cstdio>
#include <cstring>

namespace fenwary {
namespace {

constexpr int64_t kNsPerSec = 1000000000;

// Days since 1970-01-01 for a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so February and its leap day end the year and January and February
  // belong to the previous year's count. Example for 1970-01-01: y becomes 1969, era 4, yoe 369,
  // doy 306, doe 135080, and 4*146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  // Floors the division for negative years so the year of era stays in [0, 399]; 146097 is the
  // number of days in a 400-year Gregorian cycle.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the year counted from March 1: month 3 maps to index 0 and month 1 to index 10.
  // (153*k+2)/5 gives the days before index k in that March-based year.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Inverse of DaysFromCivil: day 0 gives 1970-1-1, and day -1 gives era 4, doe 135079, yoe 369, doy
// 305, mp 9, so 1969-12-31.
void CivilFromDays(int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // Undoes the March-based year: January and February fall in the next calendar year.
  y = static_cast<int>(yy + (m <= 2));
}

// Division rounded toward negative infinity, which C++ division does not do: FloorDiv(-1,
// 1000000000) gives -1 where plain division gives 0.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

void Pad(std::string& out, int64_t v, int width) {
  char buf[32];
  // Zero-pads to `width` digits; a wider value is written in full, not cut.
  std::snprintf(buf, sizeof buf, "%0*lld", width, static_cast<long long>(v));
  out += buf;
}

// ".5", ".123456789" or "" (trailing zeros dropped).
std::string Fraction(int32_t nsec) {
  if (nsec == 0) return {};
  char buf[16];
  // Nine digits with leading zeros, then the trailing zeros are trimmed: 500000000 gives
  // .500000000 and then .5. Because nsec is nonzero, a nonzero digit always stops the trimming
  // before the point.
  std::snprintf(buf, sizeof buf, ".%09d", nsec);
  std::string s(buf);
  while (s.back() == '0') s.pop_back();
  return s;
}

// Writes YYYY-MM-DD, then sep, then HH:MM:SS, with no fraction or zone; callers append those.
std::string DateTime(const Time::Civil& c, char sep) {
  std::string out;
  out.reserve(40);
  Pad(out, c.year, 4);
  out += '-';
  Pad(out, c.month, 2);
  out += '-';
  Pad(out, c.day, 2);
  out += sep;
  Pad(out, c.hour, 2);
  out += ':';
  Pad(out, c.minute, 2);
  out += ':';
  Pad(out, c.second, 2);
  return out;
}

// Offset given in seconds east of UTC: -19800 gives -05:30 with the colon and -0530 without. A
// zero offset gets '+', and leftover seconds below a whole minute are dropped.
std::string Offset(int offsetSec, bool colon) {
  std::string out;
  out += offsetSec < 0 ? '-' : '+';
  int a = offsetSec < 0 ? -offsetSec : offsetSec;
  Pad(out, a / 3600, 2);
  if (colon) out += ':';
  Pad(out, (a % 3600) / 60, 2);
  return out;
}

// Reads exactly n ASCII digits at pos. It fails and leaves out unchanged when the text is too
// short or any of those characters is not a digit.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

// Texts carry four-digit years, so a zone offset that moves a time out of
// 0000-9999 gives a value no text can hold: such times are refused here
// rather than written and then never read back.
bool FourDigitYear(const Time& t) {
  const int y = t.UTC().year;
  return y >= 0 && y <= 9999;
}

// Parses "YYYY-MM-DD?HH:MM:SS[.frac](Z|±HH:MM)" where ? is any of `seps`.
Result<Time> ParseIsoLike(std::string_view s, std::string_view seps, bool allowBlankBeforeZone) {
  int y, mo, d, h, mi, se;
  auto bad = [&]() { return Error::New("parsing time \"" + std::string(s) + "\": cannot parse"); };
  // Digits at position 0 does its own bounds check; the size check that comes right after it
  // guards every fixed index up to 18 before s[4] and the rest are read.
  if (!Digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || seps.find(s[10]) == std::string_view::npos || !Digits(s, 11, 2, h) ||
      s[13] != ':' || !Digits(s, 14, 2, mi) || s[16] != ':' || !Digits(s, 17, 2, se))
    return bad();
  size_t pos = 19;
  int64_t nsec = 0;
  // Fraction digits after the ninth are consumed but ignored, so the value is truncated, not
  // rounded. A point with no digit after it fails.
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (n < 9) {
        nsec = nsec * 10 + (s[pos] - '0');
        ++n;
      }
      ++pos;
    }
    if (n == 0) return bad();
    // Scales to nanoseconds: ".12" gives n = 2 and nsec 12, which becomes 120000000.
    for (; n < 9; ++n) nsec *= 10;
  }
  if (allowBlankBeforeZone && pos < s.size() && s[pos] == ' ') ++pos;
  int offset = 0;
  // A zone is required: text that ends after the seconds or the fraction fails.
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    int sign = s[pos] == '-' ? -1 : 1;
    if (!Digits(s, pos + 1, 2, oh)) return bad();
    size_t mpos = pos + 3;
    // The colon is optional, so +0200 and +02:00 both read as 7200 seconds.
    if (mpos < s.size() && s[mpos] == ':') ++mpos;
    if (!Digits(s, mpos, 2, om)) return bad();
    offset = sign * (oh * 3600 + om * 60);
    pos = mpos + 2;
  } else {
    return bad();
  }
  // Any character after the zone makes the whole text fail.
  if (pos != s.size()) return bad();
  // The ranges are checked only after the shape has matched. Second 60 passes and is carried into
  // the next minute by FromCivil's arithmetic.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return bad();
  Time t = Time::FromCivil(y, mo, d, h, mi, se, nsec);
  // The civil fields are in the written zone, so subtracting the offset gives UTC: 10:00+02:00
  // becomes 08:00Z.
  Time utc = Time::FromUnix(t.Unix() - offset, t.Nanosecond());
  if (!FourDigitYear(utc)) return Error::New("parsing time \"" + std::string(s) + "\": year out of range");
  return utc;
}

}  // namespace

Time Time::Now() {
  timespec ts;
  // Reads the wall clock, so two calls can go backwards if the system clock is set.
  clock_gettime(CLOCK_REALTIME, &ts);
  return FromUnix(ts.tv_sec, ts.tv_nsec);
}

Time Time::FromUnix(int64_t sec, int64_t nsec) {
  // Moves whole seconds out of nsec with floor division, so the nanosecond part lands in [0, 1e9)
  // even for negative input: (5, -1) gives 4 s and 999999999 ns.
  sec += FloorDiv(nsec, kNsPerSec);
  nsec -= FloorDiv(nsec, kNsPerSec) * kNsPerSec;
  Time t;
  t.sec_ = sec;
  t.nsec_ = static_cast<int32_t>(nsec);
  return t;
}

Time Time::FromUnixNano(int64_t ns) { return FromUnix(0, ns); }

Time Time::FromCivil(int year, int month, int day, int hour, int min, int sec, int64_t nsec) {
  int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // Adds the time of day as plain seconds to the date's day count; FromUnix then normalizes nsec.
  return FromUnix(days * 86400 + hour * 3600 + min * 60 + sec, nsec);
}

// Adds in nanoseconds and lets FromUnix carry into the seconds, so a negative duration borrows a
// second when it needs one.
Time Time::Add(Duration d) const { return FromUnix(sec_, static_cast<int64_t>(nsec_) + d.count()); }

Duration Time::Sub(const Time& o) const {
  return Duration((sec_ - o.sec_) * kNsPerSec + (nsec_ - o.nsec_));
}

Time::Civil Time::UTC() const {
  Civil c{};
  // Floor division keeps rem in [0, 86399] before 1970: second -1 gives day -1 and rem 86399,
  // which is 1969-12-31 23:59:59.
  int64_t days = FloorDiv(sec_, 86400);
  int64_t rem = sec_ - days * 86400;
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>((rem % 3600) / 60);
  c.second = static_cast<int>(rem % 60);
  c.nsec = nsec_;
  return c;
}

std::string Time::RFC3339Nano() const { return DateTime(UTC(), 'T') + Fraction(nsec_) + "Z"; }

std::string Time::RFC3339NanoLocal() const {
  // Takes the platform's local offset for this instant from tm_gmtoff (seconds east of UTC). With
  // a zero offset it writes the plain UTC form ending in Z.
  time_t tt = static_cast<time_t>(sec_);
  struct tm lt;
  if (localtime_r(&tt, &lt) == nullptr || lt.tm_gmtoff == 0) {
    if (lt.tm_gmtoff == 0) return RFC3339Nano();
  }
  int off = static_cast<int>(lt.tm_gmtoff);
  // Shifting the seconds by the offset and formatting the result as UTC gives the local wall-clock
  // fields.
  Civil c = FromUnix(sec_ + off, nsec_).UTC();
  return DateTime(c, 'T') + Fraction(nsec_) + Offset(off, true);
}

// Always written with +00:00, a form ParseSQLiteText reads back.
std::string Time::SQLiteText() const { return DateTime(UTC(), ' ') + Fraction(nsec_) + "+00:00"; }

std::string Time::LogStamp() const {
  Civil c = UTC();
  std::string out;
  out.reserve(27);
  Pad(out, c.year, 4);
  out += '/';
  Pad(out, c.month, 2);
  out += '/';
  Pad(out, c.day, 2);
  out += ' ';
  Pad(out, c.hour, 2);
  out += ':';
  Pad(out, c.minute, 2);
  out += ':';
  Pad(out, c.second, 2);
  out += '.';
  // Microseconds, truncated: 4200000 ns gives 004200.
  Pad(out, c.nsec / 1000, 6);
  return out;
}

std::string Time::ToString() const { return DateTime(UTC(), ' ') + Fraction(nsec_) + " +0000 UTC"; }

// Accepts only T or t between date and time, and no blank before the zone.
Result<Time> ParseRFC3339(std::string_view text) { return ParseIsoLike(text, "Tt", false); }

// Also accepts a blank between date and time and one blank before the zone, so both SQLiteText
// output and RFC 3339 parse.
Result<Time> ParseSQLiteText(std::string_view text) { return ParseIsoLike(text, " Tt", true); }

Result<Time> ParseRFC1123Z(std::string_view s) {
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto bad = [&]() { return Error::New("parsing time \"" + std::string(s) + "\": cannot parse"); };
  // "Mon, 02 Jan 2006 15:04:05 -0700"
  if (s.size() != 31 || s[3] != ',' || s[4] != ' ') return bad();
  int d, y, h, mi, se, oh, om;
  // Fixed 31-character layout. The three weekday letters at the start are not checked against the
  // date.
  if (!Digits(s, 5, 2, d) || s[7] != ' ' || s[11] != ' ' || !Digits(s, 12, 4, y) || s[16] != ' ' ||
      !Digits(s, 17, 2, h) || s[19] != ':' || !Digits(s, 20, 2, mi) || s[22] != ':' ||
      !Digits(s, 23, 2, se) || s[25] != ' ' || (s[26] != '+' && s[26] != '-') ||
      !Digits(s, 27, 2, oh) || !Digits(s, 29, 2, om))
    return bad();
  int mo = 0;
  for (int i = 0; i < 12; ++i)
    if (s.substr(8, 3) == kMonths[i]) mo = i + 1;
  if (mo == 0) return bad();
  // -0700 gives -25200, and subtracting that adds seven hours to reach UTC.
  int off = (oh * 3600 + om * 60) * (s[26] == '-' ? -1 : 1);
  Time t = Time::FromCivil(y, mo, d, h, mi, se);
  Time utc = Time::FromUnix(t.Unix() - off, 0);
  // A year out of range is reported here as "cannot parse", not with ParseIsoLike's "year out of
  // range" text.
  if (!FourDigitYear(utc)) return bad();
  return utc;
}

namespace {

void AppendUnsigned(std::string& out, uint64_t v) {
  char buf[24];
  // to_chars returns the end of what it wrote; 24 bytes hold the 20 digits of any 64-bit value.
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

// `value` with `prec` fractional digits: the integer part, then a point and
// the fraction without its trailing zeros, if any is left.
void AppendFixed(std::string& out, uint64_t value, int prec) {
  // p is 10 to the power prec. Example AppendFixed(1500, 3): integer part 1, fraction 500, digits
  // "500" trimmed to "5", giving 1.5.
  uint64_t p = 1;
  for (int i = 0; i < prec; ++i) p *= 10;
  AppendUnsigned(out, value / p);
  uint64_t fp = value % p;
  if (fp == 0) return;
  char digits[20];
  // Fills the digits from the right so the fraction keeps its leading zeros: 1005 with prec 3
  // gives digits 005 and text 1.005.
  for (int i = prec - 1; i >= 0; --i, fp /= 10) digits[i] = static_cast<char>('0' + fp % 10);
  int n = prec;
  while (digits[n - 1] == '0') --n;
  out += '.';
  out.append(digits, static_cast<size_t>(n));
}

}  // namespace

std::string DurationString(Duration d) {
  std::string out;
  AppendDuration(out, d);
  return out;
}

void AppendDuration(std::string& out, Duration d) {
  // Same shape as the usual "1h2m3.5s" duration text.
  int64_t v = d.count();
  if (v == 0) {
    out += "0s";
    return;
  }
  bool neg = v < 0;
  // Takes the magnitude without negating INT64_MIN directly: -(v + 1) fits in int64, and adding 1
  // after the cast to unsigned gives 9223372036854775808.
  uint64_t u = neg ? static_cast<uint64_t>(-(v + 1)) + 1 : static_cast<uint64_t>(v);
  if (neg) out += '-';
  // Below one second a single unit is used: 999 ns stays in ns, 1500 ns becomes 1.5 with the
  // sub-millisecond suffix, and 350000000 ns becomes 350ms.
  if (u < 1000000000ULL) {
    if (u < 1000ULL) {
      AppendUnsigned(out, u);
      out += "ns";
    } else if (u < 1000000ULL) {
      AppendFixed(out, u, 3);
      out += "\xC2\xB5s";
    } else {
      AppendFixed(out, u, 6);
      out += "ms";
    }
    return;
  }
  uint64_t secs = u / 1000000000ULL, ns = u % 1000000000ULL;
  uint64_t h = secs / 3600, m = (secs % 3600) / 60, s = secs % 60;
  // Hours appear only when nonzero, and minutes appear whenever hours do: 3605 s gives 1h0m5s and
  // 3723.5 s gives 1h2m3.5s.
  if (h > 0) {
    AppendUnsigned(out, h);
    out += 'h';
  }
  if (h > 0 || m > 0) {
    AppendUnsigned(out, m);
    out += 'm';
  }
  // Seconds get up to nine fraction digits: 5 s plus 250000000 ns gives 5.25s.
  AppendFixed(out, s * 1000000000ULL + ns, 9);
  out += 's';
}

Time CutoffBefore(const Time& now, int64_t count, int64_t unitSeconds, int64_t graceSeconds) {
  // Uses 128-bit arithmetic because count * unitSeconds from two 64-bit settings can exceed int64.
  // The value is clamped before it is narrowed back.
  __int128 sec = static_cast<__int128>(now.Unix()) - static_cast<__int128>(count) * unitSeconds + graceSeconds;
  if (sec < Time::kZeroUnix) sec = Time::kZeroUnix;
  if (sec > kLastUnixSecond) sec = kLastUnixSecond;
  return Time::FromUnix(static_cast<int64_t>(sec), now.Nanosecond());
}

}  // namespace fenwary
