// Stand-ins for the stores the gateway's services are built on: the local
// database, the catalogue and purging. Each stub answers every operation
// with success and nothing stored; a test derives from it and overrides what
// it looks at, or sets a hook.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "src/cache/cache_db.h"
#include "src/dal/gateway_db.h"
#include "src/purging/purging_dal.h"

namespace fenwary::testsupport {

// Every method succeeds with an empty result, so no statistics or package records are ever
// returned.
class StubGatewayDb : public dal::GatewayDb {
 public:
  Error AddAllPackageRecords(const std::vector<gateway::PackageDetails>&, const gateway::Transaction&) override {
    return {};
  }
  Error AddClientStatistics(const gateway::ClientDetails&) override { return {}; }
  Error DeleteAllClientStats() override { return {}; }
  Result<std::vector<gateway::ClientDetails>> GetAllClientStatistics() override {
    return std::vector<gateway::ClientDetails>{};
  }
  Result<std::vector<gateway::PackageDetails>> GetAllPackageRecords(const gateway::Transaction&) override {
    return std::vector<gateway::PackageDetails>{};
  }
  // Any name yields a default-built ClientDetails, never a not-found error.
  Result<gateway::ClientDetails> GetClientStatistics(const std::string&) override { return gateway::ClientDetails{}; }
  Error Init() override { return {}; }
  Error UpdateClientStatistics(const gateway::ClientDetails&) override { return {}; }
};

// Catalogue stand-in: each operation runs its hook when set, else succeeds
// with nothing.
class FakeCacheDb : public cache::CacheDb {
 public:
  using List = Result<cache::PackageList>;
  // The hook receives the limit and cut-off time passed to GetAllOldPackages, so a test can check
  // or use them.
  std::function<List(int64_t, const Time&)> oldPackages;
  std::function<List(const Time&)> staleDownloading;
  std::function<List()> hosted, blacklisted;
  // The hook sees each record given to UpdatePackageRecord; returning an Error makes that update
  // fail.
  std::function<Error(const gateway::PackageDetails&)> update;
  // The record stored under a location (purges read it again before acting).
  std::function<Result<gateway::PackageDetails>(const std::string&)> lookup;

  Error AddPackageRecord(const gateway::PackageDetails&, const gateway::Transaction&) override { return {}; }
  Error DeletePackageRecord(const gateway::PackageDetails&, const gateway::Transaction&) override { return {}; }
  // An unset hook gives an empty list, so callers see no packages.
  List GetAllBlacklistedPackages() override { return blacklisted ? blacklisted() : cache::PackageList{}; }
  List GetAllHostedPackages() override { return hosted ? hosted() : cache::PackageList{}; }
  List GetAllOldPackages(int64_t limit, const Time& before) override {
    return oldPackages ? oldPackages(limit, before) : cache::PackageList{};
  }
  Result<gateway::PackageDetails> GetPackageRecord(const std::string& loc, const gateway::Transaction&) override {
    // Unlike the other operations, an unset lookup fails with "Package not found", so code that
    // rereads a record finds it missing unless the test sets lookup.
    return lookup ? lookup(loc) : Result<gateway::PackageDetails>(Error::New("Package not found"));
  }
  List GetStaleDownloadingPackages(const Time& before) override {
    return staleDownloading ? staleDownloading(before) : cache::PackageList{};
  }
  Error Init() override { return {}; }
  Error ReadFromLocalDB() override { return {}; }
  Error UpdatePackageRecord(const gateway::PackageDetails& r, const gateway::Transaction&) override {
    // The transaction is dropped; the hook sees only the record.
    return update ? update(r) : Error{};
  }
  // The write-back operations do nothing, so nothing a test adds is persisted.
  void WriteToLocalDB() override {}
  void WriteToLocalDB(const CancelToken&) override {}
  Error WriteBackOnce() override { return {}; }
  // Checksum queries always find nothing, and no hook exists for them.
  List GetPackageRecordsByChecksum(const std::string&, const std::string&) override { return cache::PackageList{}; }
};

// Passes every catalogue operation to `in` except the write-back loop; a
// test overrides the operation it slows down or breaks.
class ForwardingCacheDb : public cache::CacheDb {
 public:
  using PackageDetails = gateway::PackageDetails;
  // in must not be null: every forwarded call dereferences it without a check.
  explicit ForwardingCacheDb(cache::CacheDbPtr inner) : in(std::move(inner)) {}
  Error AddPackageRecord(const PackageDetails& r, const gateway::Transaction& t) override {
    return in->AddPackageRecord(r, t);
  }
  Error DeletePackageRecord(const PackageDetails& r, const gateway::Transaction& t) override {
    return in->DeletePackageRecord(r, t);
  }
  Result<cache::PackageList> GetAllBlacklistedPackages() override { return in->GetAllBlacklistedPackages(); }
  Result<cache::PackageList> GetAllHostedPackages() override { return in->GetAllHostedPackages(); }
  Result<cache::PackageList> GetAllOldPackages(int64_t l, const Time& b) override {
    return in->GetAllOldPackages(l, b);
  }
  Result<PackageDetails> GetPackageRecord(const std::string& loc, const gateway::Transaction& t) override {
    return in->GetPackageRecord(loc, t);
  }
  Result<cache::PackageList> GetStaleDownloadingPackages(const Time& b) override {
    return in->GetStaleDownloadingPackages(b);
  }
  Error Init() override { return in->Init(); }
  Error ReadFromLocalDB() override { return in->ReadFromLocalDB(); }
  Error UpdatePackageRecord(const PackageDetails& r, const gateway::Transaction& t) override {
    return in->UpdatePackageRecord(r, t);
  }
  // Neither the write-back loop nor a single write-back pass reaches the inner store.
  void WriteToLocalDB() override {}
  void WriteToLocalDB(const CancelToken&) override {}
  Error WriteBackOnce() override { return {}; }
  Result<cache::PackageList> GetPackageRecordsByChecksum(const std::string& v, const std::string& a) override {
    return in->GetPackageRecordsByChecksum(v, a);
  }
  // Public, so a test can reach the inner store directly.
  cache::CacheDbPtr in;
};

// DownloadDirSizeInMB reports 0, so size-based purging sees an empty folder, and deletions report
// success without touching any file.
class StubPurgingDal : public purging::PurgingDal {
 public:
  Error CleanUp() override { return {}; }
  Error DeleteFile(const std::string&) override { return {}; }
  Error DeletePackage(gateway::PackageDetails&) override { return {}; }
  Result<int64_t> DownloadDirSizeInMB() override { return int64_t{0}; }
  void ForceCleanUp() override {}
};

}  // namespace fenwary::testsupport
