// Scrubbing: a background pass that reads every "Downloaded" package again
// and compares it with its checksum, so that a copy the disk has spoiled is
// not handed out for ever.
//
// One package at a time, at a limited read rate (the clock and the files
// come from the Env). A package being downloaded at that moment is skipped
// and looked at in the next pass; one being served is read beside its
// readers. A copy whose digest no longer matches is removed, its record is
// set to "DoesNotExists" (so the next request downloads it again) and an
// error report "PackageCorrupted" names its location. Removal takes the
// name at once, so no new request is served the copy; transfers already
// under way finish from the file they hold open, whose space is freed when
// the last of them ends. A pass never changes a last-access time.
//
// The loop belongs to one generation: it ends with the generation's token.
// The time of the last finished pass is kept in a file, so neither a reload
// nor a restart puts the next pass off. Safe from any thread; passes of one
// scrubber never overlap.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/logger/log.h"
#include "common/runtime/env.h"
#include "common/runtime/sync.h"
#include "src/cache/cache_db.h"
#include "src/model/config.h"

namespace fenwary::scrub {

// Marks a location as being served until the returned handle is released.
// Process-wide; any number of holders per location.
std::shared_ptr<void> PinServing(const std::string& location);
bool IsServing(const std::string& location);

struct Parts {
  model::ConfigPtr Cfg;
  logger::LogPtr Logger;
  cache::CacheDbPtr Catalogue;
  env::EnvPtr Env;  // null: the real one
  // True while a download of the package with this checksum is registered.
  std::function<bool(const std::string& checksum)> IsDownloading;
  // Sends "<code> : <message>" to the agent core without waiting.
  std::function<void(const std::string& errorMsg, const std::string& transactionID)> Report;
  // Keeps the time of the last finished pass (Unix seconds as text) across
  // generations and processes; empty: kept nowhere.
  std::string LastPassFile;
};

struct PassStats {
  int checked = 0;    // read to the end and compared
  int corrupted = 0;  // removed
  int skipped = 0;    // downloading, changed or unreadable
  int64_t bytes = 0;  // read
};

class Scrubber {
 public:
  virtual ~Scrubber() = default;
  // One pass now; a cancelled `stop` ends it after the current read.
  virtual PassStats RunPass(const CancelToken& stop) = 0;
  // A pass every "scrubIntervalInHours", counted from the last finished
  // one (from the first start when none is known), until `stop`; returns at
  // once when the interval is 0 or less.
  virtual void Loop(const CancelToken& stop) = 0;
};

using ScrubberPtr = std::shared_ptr<Scrubber>;

ScrubberPtr NewScrubber(Parts parts);

}  // namespace fenwary::scrub
