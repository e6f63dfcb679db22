// The registry of downloads in progress: lets concurrent requests for one
// package checksum share a single download.
//
// It maps a checksum (ASCII case ignored: one digest in either case is one
// package) to a shared `DownloadingCacheEntry` listing the upstream URLs
// being tried for it. The map and every entry's URL list are
// guarded by the registry lock, held for the whole of each operation. The
// entry's `Locker` serialises the download attempts of the requesters of one
// checksum and guards `Err` and `IsSuccess`.
//
// Lock order: the registry lock is never taken while an entry's `Locker` is
// held, and `Locker` is never taken while the registry lock is held. An
// entry's private URL lock is only ever taken inside the registry lock (or
// alone, to copy the list) and guards nothing else.
//
// Entries are shared (`std::shared_ptr`): a requester may keep using its
// entry after the registry has dropped it. Everything here is safe from any
// thread. The registry lives in memory only and is empty at start.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/logger/log.h"
#include "common/runtime/error.h"
#include "common/runtime/sync.h"
#include "common/runtime/thread_annotations.h"

namespace fenwary::cache {

class downloadingCacheImpl;

// The entry shared by all requests for one checksum.
struct DownloadingCacheEntry {
  // Cancels Ctx; nothing in the system calls it.
  std::function<void()> CancelFunc;
  // A fresh root token made with the entry; nothing cancels it.
  CancelToken Ctx = CancelToken::Root();
  // Requests of this checksum that joined and have not left: one per URL.
  WaitGroup Wg;
  // Serialises download attempts; held for a whole attempt.
  Mutex Locker;
  // Latest failed attempt's error.
  Error Err GUARDED_BY(Locker);
  // Set by the request whose attempt succeeded; never reset.
  bool IsSuccess GUARDED_BY(Locker) = false;

  // The participating URLs in joining order, copied under the registry
  // lock: the list a caller reads is a snapshot, never the live list.
  std::vector<std::string> Urls() const;
  // True when `url` is one of the participating URLs (exact comparison).
  bool HasUrl(const std::string& url) const;

  // "%v" form: the URL list and the number of participants.
  std::string ToString() const;

  // Parks what a requester does should no requester succeed, once its URL
  // has been removed. Whoever parks after the last requester has left gets
  // back everything parked so far (its own task included) to run; the
  // others get nothing. No requester ever waits for another to leave: a
  // requester still queued behind it on the download executor could never
  // run.
  std::vector<std::function<void()>> ParkUntilAllLeft(std::function<void()> task);

 private:
  friend class downloadingCacheImpl;
  mutable Mutex urlsMu_;
  std::vector<std::string> urls_ GUARDED_BY(urlsMu_);  // written under the registry lock too
  Mutex parkedMu_;  // taken before Wg's own lock, never with Locker or the registry lock
  std::vector<std::function<void()>> parked_ GUARDED_BY(parkedMu_);
};

using DownloadingCacheEntryPtr = std::shared_ptr<DownloadingCacheEntry>;

class DownloadingCache {
 public:
  virtual ~DownloadingCache() = default;
  // Joins `url` to the checksum's entry, creating the entry when absent.
  // "already exists" when the URL is already listed for the checksum.
  virtual Error AddEntry(const std::string& checksum, const std::string& url) = 0;
  // The shared entry, or "not found".
  virtual Result<DownloadingCacheEntryPtr> GetEntry(const std::string& checksum) = 0;
  // Takes `url` out of the checksum's entry (the entry goes with its last
  // URL); "not found" when the checksum or the URL is not registered.
  virtual Error RemoveEntry(const std::string& checksum, const std::string& url) = 0;
};

using DownloadingCachePtr = std::shared_ptr<DownloadingCache>;

// The process-wide registry; the first call builds it with `logger`, later
// calls ignore their argument.
DownloadingCachePtr GetDownloadingCache(logger::LogPtr logger);

// A separate, empty registry (tests only).
DownloadingCachePtr NewDownloadingCacheForTest(logger::LogPtr logger);

}  // namespace fenwary::cache
