// Loading the gateway's JSON configuration file and publishing the record.
//
// LoadConfig runs once on the start-up thread; ReloadConfig runs on the agent
// request loop's thread, one request at a time, so two loads never overlap.
// A failed load publishes nothing: the previous record stays in force.
// Readers obtain the current record through model::SafeConfig().Get().
#pragma once

#include <string>
#include <string_view>

#include "common/namedpipes/namedpipes.h"
#include "common/runtime/error.h"
#include "src/model/config.h"

namespace fenwary::config {

// The path given to the first LoadConfig; reloads read it again.
extern std::string SConfigPath;

// Reads, completes and publishes the record at `path`; returns the published
// record. Failures are logged as "ReadingConfigFailed".
Result<model::ConfigPtr> LoadConfig(const std::string& path);
// LoadConfig again from SConfigPath.
Result<model::ConfigPtr> ReloadConfig();
// Reads and completes the record at SConfigPath as ReloadConfig does, without
// publishing it (a reload publishes once everything else has succeeded).
Result<model::ConfigPtr> ReadConfig();
// Creates <working dir>/../plugin/gateway/download (with parents) and
// returns it.
Result<std::string> InitGateWayDir();
// Fills the two derived limits from their text forms (defaults 20000 MB and
// 40 days when unparsable or -1).
//
// A load then brings every interval, age and size into a range that cannot
// overflow (ten years, one tebibyte; WARN line when a value was changed): a
// negative age to keep takes its default, a negative size limit stays (no
// limit). A non-empty downloadPath is made absolute against the working
// directory.
model::Config ParseStrAttributesToInt64(model::Config cfg);
// Listener settings of the agent-to-plugin socket.
namedpipes::PipeConfig NamedPipesSecurityConfig();

// Decodes the first JSON value of `bytes` into a record (no completion, no
// logging). Keys match without regard to letter case; unknown keys are
// ignored; null leaves a field at zero; bytes after the value are ignored.
Result<model::Config> DecodeConfig(std::string_view bytes);

}  // namespace fenwary::config
