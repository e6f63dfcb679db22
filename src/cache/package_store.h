// The catalogue's transactional in-memory store of PackageDetails.
//
// Records are ordered by FileLocation (byte order) in the primary index
// "id"; a second index orders the texts Checksum NUL HashAlgorithm NUL
// FileLocation (byte order of the three fields, none of which holds a NUL;
// the Checksum in lower case, so a digest is found in either case).
// "id", "Checksum" and "download_path" are required: a record with an empty
// FileLocation, Checksum or DownloadPath is refused.
//
// Both indexes are persistent AVL trees: a change copies the O(log n) nodes
// on its path and shares the rest, so every published version stays valid
// and unchanged. A node holds its key bytes inline, so a descent touches one
// allocation per level.
//   - A read transaction holds one version (a shared pointer): it never
//     blocks and never sees later commits. Record pointers it hands out stay
//     valid while it is held.
//   - A write transaction holds the writer lock from Begin to Commit/Abort
//     (or destruction), builds a private version and publishes it on Commit.
//
// Reclamation: nodes and records are not reference-counted. Those that a
// commit replaces are kept in that commit's garbage list, which the versions
// before it keep alive (each version owns the list of the commit after it,
// and each list owns the next one), so they are freed once no version that
// can reach them is held. Nodes made and replaced inside one transaction are
// freed at once, since no reader ever saw them. Node memory is recycled
// through a pool of size classes, so a commit allocates no heap memory for
// its path.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "apimodel/gateway/records.h"
#include "common/runtime/error.h"
#include "common/runtime/thread_annotations.h"

namespace fenwary::cache {

class PackageStore {
 public:
  struct Node;
  using Record = const gateway::PackageDetails*;

  // Recycles node memory; see package_store.cpp.
  class NodePool;

  // Nodes and records retired by one commit, freed with the list.
  struct Garbage {
    std::shared_ptr<NodePool> pool;  // takes the nodes back
    std::vector<Node*> nodes;
    std::vector<Record> records;
    std::shared_ptr<Garbage> next;  // the following commit's list
    ~Garbage();
  };

  struct Version {
    const Node* id = nullptr;
    const Node* checksum = nullptr;
    size_t count = 0;
    uint64_t gen = 0;  // the write transaction that published it
    // What the next commit retires from this version.
    std::shared_ptr<Garbage> next;
  };

  class ReadTxn {
   public:
    explicit ReadTxn(std::shared_ptr<const Version> v) : v_(std::move(v)) {}
    // The version this transaction reads; it stays valid as long as held.
    const std::shared_ptr<const Version>& version() const { return v_; }
    // The record at exactly `fileLocation`, or null.
    Record Get(std::string_view fileLocation) const;
    size_t Count() const { return v_->count; }
    // fn(const PackageDetails&) -> bool for every record in ascending
    // FileLocation; false stops.
    template <class Fn>
    void Scan(Fn&& fn) const;
    // Records with this checksum (and algorithm, unless empty), ascending by
    // algorithm, then FileLocation.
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
    size_t Count() const { return count_; }
    // Fills an empty store at once from valid records in strictly ascending
    // FileLocation order. O(n).
    void LoadSorted(std::vector<gateway::PackageDetails>&& records);
    // Publish the changes and release the writer lock; the published version.
    std::shared_ptr<const Version> Commit();
    // Drop the changes and release the writer lock.
    void Abort();

    struct Ctx;  // the transaction's generation and retired lists

   private:
    friend class PackageStore;
    explicit WriteTxn(PackageStore& s);
    PackageStore& s_;
    std::unique_lock<std::mutex> lock_;
    std::shared_ptr<const Version> base_;
    const Node* id_ = nullptr;
    const Node* checksum_ = nullptr;
    size_t count_ = 0;
    uint64_t gen_ = 0;
    std::vector<Node*> retiredNodes_;
    std::vector<Record> retiredRecords_;
  };

  PackageStore();
  ~PackageStore();
  PackageStore(const PackageStore&) = delete;
  PackageStore& operator=(const PackageStore&) = delete;

  ReadTxn Read() const { return ReadTxn(current_.load(std::memory_order_acquire)); }
  // Blocks while another write transaction is open.
  std::unique_ptr<WriteTxn> Write() { return std::unique_ptr<WriteTxn>(new WriteTxn(*this)); }

  // Why `rec` cannot be stored (an empty required key), or no error.
  static Error Validate(const gateway::PackageDetails& rec);
  // The checksum-index text of a record.
  static std::string ChecksumKey(std::string_view checksum, std::string_view algo, std::string_view location);

  // Records of `v` stored by write transactions after generation `since`
  // (new or replaced records), in ascending FileLocation.
  static void ChangedSince(const Version& v, uint64_t since, std::vector<Record>& changed);

  // Tree height of the primary index (for tests of the balance).
  static int Height(const Version& v);

  // Node internals shared by the implementation.
  static std::string_view KeyOf(const Node* n);
  static const Node* Left(const Node* n);
  static const Node* Right(const Node* n);
  static Record RecordOf(const Node* n);
  static const Node* LowerBound(const Node* root, std::string_view key, std::vector<const Node*>& stack);

 private:
  Mutex writer_;  // one write transaction at a time
  std::shared_ptr<NodePool> pool_;  // allocation under writer_; returns from any thread
  uint64_t gen_ GUARDED_BY(writer_) = 0;  // generation of the last write transaction
  std::atomic<std::shared_ptr<const Version>> current_;  // published version
};

template <class Fn>
void PackageStore::ReadTxn::Scan(Fn&& fn) const {
  std::vector<const Node*> stack;
  LowerBound(v_->id, {}, stack);
  while (!stack.empty()) {
    const Node* n = stack.back();
    stack.pop_back();
    if (!fn(*RecordOf(n))) return;
    for (const Node* c = Right(n); c; c = Left(c)) stack.push_back(c);
  }
}

template <class Fn>
void PackageStore::ReadTxn::ScanChecksum(std::string_view checksum, std::string_view algo, Fn&& fn) const {
  // Lower bound: "checksum NUL" for any algorithm, "checksum NUL algo NUL" for one.
  std::string prefix = ChecksumKey(checksum, "", "");
  prefix.pop_back();
  if (!algo.empty()) {
    prefix.append(algo);
    prefix += '\0';
  }
  std::vector<const Node*> stack;
  LowerBound(v_->checksum, prefix, stack);
  while (!stack.empty()) {
    const Node* n = stack.back();
    stack.pop_back();
    std::string_view k = KeyOf(n);
    if (k.substr(0, prefix.size()) != prefix) return;
    size_t loc = k.find('\0', checksum.size() + 1);
    if (Record r = Get(k.substr(loc + 1))) {
      if (!fn(*r)) return;
    }
    for (const Node* c = Right(n); c; c = Left(c)) stack.push_back(c);
  }
}

}  // namespace fenwary::cache
