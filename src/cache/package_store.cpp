#include "src/cache/package_store.h"

#include <tuple>

#include "common/runtime/strfmt.h"

namespace fenwary::cache {

bool PackageStore::ByChecksum::operator()(const gateway::PackageDetails& a,
                                          const gateway::PackageDetails& b) const {
  return std::tie(a.Checksum, a.HashAlgorithm, a.FileLocation) <
         std::tie(b.Checksum, b.HashAlgorithm, b.FileLocation);
}

namespace {

auto LocationProbe(std::string_view loc) {
  return [loc](const gateway::PackageDetails& r) { return std::string_view(r.FileLocation).compare(loc); };
}

auto ChecksumProbe(const gateway::PackageDetails& rec) {
  return [&rec](const gateway::PackageDetails& r) {
    PackageStore::ByChecksum less;
    return less(r, rec) ? -1 : (less(rec, r) ? 1 : 0);
  };
}

}  // namespace

PackageStore::Record PackageStore::ReadTxn::Get(std::string_view fileLocation) const {
  const Record* r = v_->id.Find(LocationProbe(fileLocation));
  return r ? *r : nullptr;
}

PackageStore::WriteTxn::WriteTxn(PackageStore& s)
    : s_(s), lock_(s.writer_), work_(*s.current_.load(std::memory_order_acquire)) {}

Error PackageStore::WriteTxn::Insert(const gateway::PackageDetails& rec) {
  if (!lock_.owns_lock()) return Error::New("transaction already ended");
  if (rec.FileLocation.empty()) return Error::New("missing value for required index \"id\"");
  if (rec.Checksum.empty()) return Error::New("missing value for required index \"Checksum\"");
  if (rec.DownloadPath.empty()) return Error::New("missing value for required index \"download_path\"");
  auto item = std::make_shared<const gateway::PackageDetails>(rec);
  if (const Record* old = work_.id.Find(LocationProbe(rec.FileLocation))) {
    work_.checksum = work_.checksum.Erase(ChecksumProbe(**old));
  }
  work_.id = work_.id.Insert(item);
  work_.checksum = work_.checksum.Insert(item);
  return {};
}

Error PackageStore::WriteTxn::Delete(const gateway::PackageDetails& rec) {
  if (!lock_.owns_lock()) return Error::New("transaction already ended");
  const Record* old = work_.id.Find(LocationProbe(rec.FileLocation));
  if (!old) return Error::New("not found");
  Record keep = *old;
  work_.checksum = work_.checksum.Erase(ChecksumProbe(*keep));
  work_.id = work_.id.Erase(LocationProbe(rec.FileLocation));
  return {};
}

void PackageStore::WriteTxn::Commit() {
  if (!lock_.owns_lock()) return;
  s_.current_.store(std::make_shared<const Version>(std::move(work_)), std::memory_order_release);
  lock_.unlock();
}

void PackageStore::WriteTxn::Abort() {
  if (!lock_.owns_lock()) return;
  work_ = Version{};
  lock_.unlock();
}

}  // namespace fenwary::cache
