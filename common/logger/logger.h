// The logger registry and configuration: named loggers, their Config, the
// destinations, and Create/Update/Get/GetViaName.
//
// Registry calls are safe from any thread (the registry has its own lock,
// taken before any logger's own lock). "Discard-Logger" is registered on
// the first use of the registry, so no static initialisation order matters.
// A logger publishes its configuration and writer together as one immutable
// state, so level operations never see a half-applied Update or SetWriter.
//
// Output by destination: FILE a size-rotating log file (see
// rotating_file.h), STDOUT and STDERR the process's streams, DISCARD and
// MEMORY nothing. JSON-format loggers write one JSON object per line through
// the structured core (see structured.h) to the sink chosen at the last
// Create or Update; SetWriter redirects text output only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/logger/log.h"

namespace fenwary::logger {

struct Destination {
  int order = 0;
  std::string value;  // JSON text, e.g. "\"FILE\""
  bool operator==(const Destination&) const = default;
  std::string ToString() const { return value; }
};

const Destination& FILE_DEST();
const Destination& STDOUT_DEST();
const Destination& STDERR_DEST();
const Destination& DISCARD_DEST();
const Destination& MEMORY_DEST();
// JSON reading against FILE, STDOUT, STDERR, DISCARD; anything else FILE.
Destination DestinationFromJSON(std::string_view rawJson);

using LogFormat = std::string;  // "JSON" selects JSON lines; anything else text

struct Config {
  std::string Name;
  std::string FileName;
  int64_t MaxSize = 0;     // MB; <= 0 means 20
  int64_t MaxAge = 0;      // days; <= 0 means 30
  int64_t MaxBackups = 0;  // <= 0 means 5
  std::string ServiceName;
  std::string ServiceVersion;
  std::string ServiceOwner;
  std::string CommitSHA;
  std::string BuildNumber;
  std::string BuildVersion;
  std::string CurrentEnvironment;
  std::string Filler;
  logger::LogLevel LogLevel;
  logger::Destination Destination;
  logger::LogFormat LogFormat;
  int64_t RelativeCallDepth = 0;

  Config Clone() const { return *this; }
};

// Builds and registers a logger; a registered name returns that logger and
// the "LoggerAlreadyInitialized ..." error.
Result<LogPtr> Create(const Config& config);
// Reconfigures the registered logger of that name, or creates it.
Result<LogPtr> Update(const Config& config);
// Looks a logger up; "" means the process name. The process logger is
// created with defaults when missing.
LogPtr GetViaName(const std::string& name);
// The process logger.
LogPtr Get();

// A copy of the logger's configuration with its defaults filled in (an
// empty record for a Log that did not come from this registry).
Config ConfigOf(const Log& log);

// Test hooks. The number of bytes a configured megabyte of MaxSize stands
// for (0 restores 1048576), read when a log file is set up; and the clock of
// every logger's time stamps, sampling windows and rotation names (nullptr
// restores the system clock), effective at once.
void SetMegabyteForTest(int64_t bytes);
void SetClockForTest(Time (*clock)());

}  // namespace fenwary::logger
