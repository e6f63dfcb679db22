// Wall-clock time with nanosecond precision and the full calendar range
// (year 1 included), plus the text forms the gateway writes: RFC 3339, the
// SQLite column form, the log-line stamp and duration texts.
//
// `Time` is a plain value: seconds since the Unix epoch and a nanosecond
// part in [0, 1e9). The default value is the zero time 0001-01-01T00:00:00Z.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>

#include "common/runtime/error.h"

namespace fenwary {

// Nanosecond duration; "%v" prints it as 1h2m3.5s.
using Duration = std::chrono::nanoseconds;

class Time {
 public:
  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z

  Time() = default;
  static Time Now();
  static Time FromUnix(int64_t sec, int64_t nsec = 0);
  static Time FromUnixNano(int64_t ns);
  static Time FromCivil(int year, int month, int day, int hour, int min, int sec, int64_t nsec = 0);

  bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }
  int64_t Unix() const { return sec_; }
  int32_t Nanosecond() const { return nsec_; }
  // Nanoseconds since the epoch; only meaningful within about ±292 years.
  int64_t UnixNano() const { return sec_ * 1000000000 + nsec_; }

  Time Add(Duration d) const;
  Duration Sub(const Time& other) const;

  auto operator<=>(const Time&) const = default;
  bool operator==(const Time&) const = default;

  struct Civil {
    int year, month, day, hour, minute, second;
    int32_t nsec;
  };
  Civil UTC() const;

  // RFC 3339 in UTC with up to nine fraction digits, trailing zeros dropped:
  // 2025-12-08T17:24:50Z, 2025-12-08T17:24:50.5Z.
  std::string RFC3339Nano() const;
  // RFC 3339 in local time with numeric offset.
  std::string RFC3339NanoLocal() const;
  // SQLite column form: 2006-01-02 15:04:05.999999999+00:00.
  std::string SQLiteText() const;
  // Log-line stamp: 2025/01/31 09:05:03.004200 (UTC, microseconds).
  std::string LogStamp() const;
  // Default text form used by "%v": 2006-01-02 15:04:05.999999999 +0000 UTC.
  std::string ToString() const;

 private:
  int64_t sec_ = kZeroUnix;
  int32_t nsec_ = 0;
};

Result<Time> ParseRFC3339(std::string_view text);
// Accepts the SQLite column form written by SQLiteText (any zone offset), and
// the RFC 3339 form.
Result<Time> ParseSQLiteText(std::string_view text);
// RFC 1123 with numeric zone: "Mon, 08 Dec 2025 17:24:50 +0000".
Result<Time> ParseRFC1123Z(std::string_view text);

// Duration text with unit suffixes: 26h3m7.25s, 350ms, 1.5µs, 0s.
std::string DurationString(Duration d);
// The same text appended to `out`.
void AppendDuration(std::string& out, Duration d);

// The last second of year 9999: cut-offs computed from settings never pass it.
inline constexpr int64_t kLastUnixSecond = 253402300799;

// now - count * unitSeconds + graceSeconds, without overflow for any
// settings, kept within year 1 to year 9999; the nanosecond part of `now`
// stays.
Time CutoffBefore(const Time& now, int64_t count, int64_t unitSeconds, int64_t graceSeconds = 0);

}  // namespace fenwary
