// The catalogue's transactional in-memory store of PackageDetails.
//
// Records are ordered by FileLocation (byte order) in the primary index
// "id"; a secondary index orders them by (Checksum, HashAlgorithm,
// FileLocation). "id", "Checksum" and "download_path" are required: a record
// with an empty FileLocation, Checksum or DownloadPath is refused.
//
// Both indexes are persistent trees published together as one immutable
// version through an atomic pointer:
//   - a read transaction takes the current version and keeps it; it never
//     blocks and never sees later commits;
//   - a write transaction holds the writer lock from Begin to Commit/Abort
//     (or destruction), changes a private version (O(log n) per change) and
//     publishes it on Commit.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "apimodel/gateway/records.h"
#include "common/runtime/error.h"
#include "src/cache/persistent_tree.h"

namespace fenwary::cache {

class PackageStore {
 public:
  using Record = std::shared_ptr<const gateway::PackageDetails>;

  struct ByLocation {
    bool operator()(const gateway::PackageDetails& a, const gateway::PackageDetails& b) const {
      return a.FileLocation < b.FileLocation;
    }
  };
  struct ByChecksum {
    bool operator()(const gateway::PackageDetails& a, const gateway::PackageDetails& b) const;
  };
  using PrimaryIndex = PersistentTree<gateway::PackageDetails, ByLocation>;
  using ChecksumIndex = PersistentTree<gateway::PackageDetails, ByChecksum>;

  struct Version {
    PrimaryIndex id;
    ChecksumIndex checksum;
  };

  class ReadTxn {
   public:
    explicit ReadTxn(std::shared_ptr<const Version> v) : v_(std::move(v)) {}
    // The record at exactly `fileLocation`, or null.
    Record Get(std::string_view fileLocation) const;
    size_t Count() const { return v_->id.size(); }
    // fn(const Record&) -> bool for every record in ascending FileLocation;
    // false stops.
    template <class Fn>
    void Scan(Fn&& fn) const {
      v_->id.ForEach(fn);
    }
    // Records with this checksum (and algorithm, unless empty), ascending
    // FileLocation within one algorithm.
    template <class Fn>
    void ScanChecksum(std::string_view checksum, std::string_view algo, Fn&& fn) const;

   private:
    std::shared_ptr<const Version> v_;
  };

  class WriteTxn {
   public:
    WriteTxn(const WriteTxn&) = delete;
    WriteTxn& operator=(const WriteTxn&) = delete;
    ~WriteTxn() { Abort(); }
    // Insert or replace by FileLocation.
    Error Insert(const gateway::PackageDetails& rec);
    // Remove the record at rec.FileLocation; an error when there is none.
    Error Delete(const gateway::PackageDetails& rec);
    // Publish the changes and release the writer lock.
    void Commit();
    // Drop the changes and release the writer lock.
    void Abort();

   private:
    friend class PackageStore;
    WriteTxn(PackageStore& s);
    PackageStore& s_;
    std::unique_lock<std::mutex> lock_;
    Version work_;
  };

  PackageStore() : current_(std::make_shared<const Version>()) {}

  ReadTxn Read() const { return ReadTxn(current_.load(std::memory_order_acquire)); }
  // Blocks while another write transaction is open.
  std::unique_ptr<WriteTxn> Write() { return std::unique_ptr<WriteTxn>(new WriteTxn(*this)); }

 private:
  std::mutex writer_;                                // one write transaction at a time
  std::atomic<std::shared_ptr<const Version>> current_;  // published version
};

template <class Fn>
void PackageStore::ReadTxn::ScanChecksum(std::string_view checksum, std::string_view algo,
                                         Fn&& fn) const {
  v_->checksum.ForEachFrom(
      [&](const gateway::PackageDetails& r) -> int {
        if (int c = std::string_view(r.Checksum).compare(checksum)) return c;
        if (algo.empty()) return 1;  // first record of this checksum
        return std::string_view(r.HashAlgorithm).compare(algo) < 0 ? -1 : 1;
      },
      [&](const Record& r) {
        if (r->Checksum != checksum) return false;
        if (!algo.empty() && r->HashAlgorithm != algo) return false;
        return fn(r);
      });
}

}  // namespace fenwary::cache
