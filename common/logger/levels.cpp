// Level and destination constants and their JSON reading.
#include <cctype>
#include <string>

#include "common/logger/logger.h"

namespace fenwary::logger {
namespace {

// Trimmed and upper-cased raw JSON text, quotes kept.
std::string Normalise(std::string_view raw) {
  // Trims through unsigned char, because isspace on a negative char is undefined; all-blank input
  // leaves b == e and gives an empty string.
  size_t b = 0, e = raw.size();
  while (b < e && std::isspace(static_cast<unsigned char>(raw[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(raw[e - 1]))) --e;
  std::string s(raw.substr(b, e - b));
  // Upper-cases byte by byte, so "\"info\"" matches the stored "\"INFO\""; the quotes are kept, so
  // an unquoted INFO matches no level.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

const LogLevel& OFF() {
  // Built on first call and kept for the whole process; the name is blank-filled to six characters
  // for text lines.
  static const LogLevel l{0, "OFF   ", "\"OFF\""};
  return l;
}
const LogLevel& FATAL() {
  static const LogLevel l{10, "FATAL ", "\"FATAL\""};
  return l;
}
const LogLevel& ERROR() {
  static const LogLevel l{20, "ERROR ", "\"ERROR\""};
  return l;
}
const LogLevel& WARN() {
  static const LogLevel l{30, "WARN  ", "\"WARN\""};
  return l;
}
const LogLevel& INFO() {
  static const LogLevel l{40, "INFO  ", "\"INFO\""};
  return l;
}
const LogLevel& DEBUG() {
  static const LogLevel l{50, "DEBUG ", "\"DEBUG\""};
  return l;
}
const LogLevel& TRACE() {
  static const LogLevel l{60, "TRACE ", "\"TRACE\""};
  return l;
}

LogLevel LevelFromJSON(std::string_view rawJson) {
  const std::string s = Normalise(rawJson);
  for (const LogLevel* l : {&OFF(), &FATAL(), &ERROR(), &WARN(), &INFO(), &DEBUG(), &TRACE()}) {
    // Lines are compared with each quoted JSON value, so "\"debug\"" yields DEBUG.
    if (s == l->value) return *l;
  }
  // Empty or unknown text yields INFO, so reading never fails.
  return INFO();
}

const Destination& FILE_DEST() {
  // buildState in logger.cpp treats any order outside 1 to 4 as this destination.
  static const Destination d{1, "\"FILE\""};
  return d;
}
const Destination& STDOUT_DEST() {
  static const Destination d{2, "\"STDOUT\""};
  return d;
}
const Destination& STDERR_DEST() {
  static const Destination d{3, "\"STDERR\""};
  return d;
}
const Destination& DISCARD_DEST() {
  static const Destination d{4, "\"DISCARD\""};
  return d;
}
const Destination& MEMORY_DEST() {
  static const Destination d{2, "\"MEMORY\""};
  return d;
}

Destination DestinationFromJSON(std::string_view rawJson) {
  const std::string s = Normalise(rawJson);
  for (const Destination* d : {&FILE_DEST(), &STDOUT_DEST(), &STDERR_DEST(), &DISCARD_DEST()}) {
    if (s == d->value) return *d;
  }
  // Empty or unknown text yields FILE.
  return FILE_DEST();
}

}  // namespace fenwary::logger
