/*
 * Keeps a map from lower-cased checksum to a shared entry that lists the URLs of requests joined
 * to one download. AddEntry creates or joins an entry and raises its wait count. RemoveEntry takes
 * a URL out, drops the entry with its last URL, and lowers the count only at the end. Registry
 * calls take an entry's URL lock inside the registry lock.
 */
#include "src/cache/downloading_cache.h"

#include <algorithm>
#include <utility>

#include "common/runtime/strfmt.h"
#include "common/runtime/text.h"

namespace fenwary::cache {

std::vector<std::string> DownloadingCacheEntry::Urls() const {
  MutexLock l(urlsMu_);
  return urls_;
}

bool DownloadingCacheEntry::HasUrl(const std::string& url) const {
  MutexLock l(urlsMu_);
  return std::find(urls_.begin(), urls_.end(), url) != urls_.end();
}

std::string DownloadingCacheEntry::ToString() const {
  // Only what the registry lock guards: Err and IsSuccess belong to Locker.
  const int waiting = const_cast<WaitGroup&>(Wg).Count();
  return strfmt::Format("&{Urls:%v Wg:%d}", Urls(), waiting);
}

std::vector<std::function<void()>> DownloadingCacheEntry::ParkUntilAllLeft(std::function<void()> task) {
  MutexLock l(parkedMu_);
  parked_.push_back(std::move(task));
  // The count reaches 0 once only: the entry leaves the registry with its
  // last URL, so nobody joins it again. Every requester parks after its own
  // removal, so the one that removed last finds 0 here.
  if (Wg.Count() != 0) return {};
  // Returns every parked task, this caller's included, and empties the list so that no task is
  // handed out twice.
  return std::exchange(parked_, {});
}

class downloadingCacheImpl final : public DownloadingCache {
 public:
  explicit downloadingCacheImpl(logger::LogPtr log) : logger(std::move(log)) {}

  Error AddEntry(const std::string& checksum, const std::string& url) override {
    MutexLock l(locker);
    auto it = checksumPackageMap.find(text::ToLower(checksum));
    if (it != checksumPackageMap.end()) {
      DownloadingCacheEntry& e = *it->second;
      // The URL lock is held across both the duplicate check and the push, so another writer
      // cannot add the same URL between them.
      MutexLock ul(e.urlsMu_);
      if (std::find(e.urls_.begin(), e.urls_.end(), url) != e.urls_.end()) {
        logger->Debug(checksum, "AddEntry: not added, already exists, checksum %s url %s ", checksum,
                      url);
        return Error::New("already exists");
      }
      // The count rises once per URL to match the single Done in RemoveEntry; with URLs a and b
      // joined it is 2, and it reaches 0 only after both leave.
      e.Wg.Add(1);
      e.urls_.push_back(url);
      logger->Debug(checksum, "AddEntry: added url in existing list, checksum %s url %s ", checksum,
                    url);
      return {};
    }
    auto e = std::make_shared<DownloadingCacheEntry>();
    // CancelFunc captures a copy of the token rather than the entry, so it holds no reference back
    // to the entry.
    CancelToken ctx = e->Ctx;
    e->CancelFunc = [ctx] { ctx.Cancel(); };
    {
      MutexLock ul(e->urlsMu_);
      e->urls_.push_back(url);
    }
    // The entry is complete, with its URL listed and its count at 1, before it becomes visible in
    // the map.
    e->Wg.Add(1);
    checksumPackageMap.emplace(text::ToLower(checksum), std::move(e));
    logger->Debug(checksum, "AddEntry: created new entry with checksum %s url %s ", checksum, url);
    return {};
  }

  Result<DownloadingCacheEntryPtr> GetEntry(const std::string& checksum) override {
    MutexLock l(locker);
    auto it = checksumPackageMap.find(text::ToLower(checksum));
    if (it == checksumPackageMap.end()) {
      logger->Debug(checksum, "GetEntry: not found checksum %s", checksum);
      return Error::New("not found");
    }
    logger->Debug(checksum, "GetEntry: checksum %s entry %v", checksum, *it->second);
    return it->second;
  }

  Error RemoveEntry(const std::string& checksum, const std::string& url) override {
    MutexLock l(locker);
    auto it = checksumPackageMap.find(text::ToLower(checksum));
    if (it == checksumPackageMap.end()) {
      logger->Debug(checksum, "RemoveEntry: not found checksum %s", checksum);
      return Error::New("not found");
    }
    // This local pointer keeps the entry alive after the map erase below, so Wg.Done still has a
    // valid target.
    DownloadingCacheEntryPtr e = it->second;
    std::vector<std::string> remaining;
    {
      MutexLock ul(e->urlsMu_);
      auto pos = std::find(e->urls_.begin(), e->urls_.end(), url);
      if (pos == e->urls_.end()) {
        logger->Info(checksum, "RemoveEntry: not found checksum %s url %s", checksum, url);
        return Error::New("not found");
      }
      // With one URL left the list is not changed and `remaining` stays empty, which marks the
      // entry for erasure; removing a from {a} erases it, while removing a from {a,b} leaves {b}.
      if (e->urls_.size() > 1) {
        e->urls_.erase(pos);
        remaining = e->urls_;
      }
    }
    if (remaining.empty()) {
      checksumPackageMap.erase(it);
      logger->Debug(checksum, "RemoveEntry: deleted checksum entry %s", checksum);
    } else {
      logger->Debug(checksum, "RemoveEntry: removed url from list checksum %s updated urls %v",
                    checksum, remaining);
    }
    // Last, so a waiter woken by the count sees the entry already dropped.
    e->Wg.Done();
    return {};
  }

 private:
  Mutex locker;
  std::unordered_map<std::string, DownloadingCacheEntryPtr> checksumPackageMap GUARDED_BY(locker);
  logger::LogPtr logger;
};

DownloadingCachePtr GetDownloadingCache(logger::LogPtr logger) {
  static const DownloadingCachePtr instance = std::make_shared<downloadingCacheImpl>(std::move(logger));
  return instance;
}

DownloadingCachePtr NewDownloadingCacheForTest(logger::LogPtr logger) {
  return std::make_shared<downloadingCacheImpl>(std::move(logger));
}

}  // namespace fenwary::cache
