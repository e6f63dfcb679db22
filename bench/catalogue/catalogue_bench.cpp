// The catalogue at 100 000 records: lookup, replace and snapshot scans,
// against a std::map behind a shared_mutex as the peer; and the two bulk
// paths through a real SQLite file: one write-back pass and one start-up
// load (plus the start-up rebuild of the local database).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <random>
#include <shared_mutex>
#include <thread>

#include "src/cache/cache_db_impl.h"
#include "src/dal/gateway_db_impl.h"

namespace fenwary {
namespace {

constexpr int kRecords = 100000;

uint64_t Mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// A digest-like checksum: 64 hexadecimal digits.
std::string Checksum(int i) {
  char hex[65];
  for (int w = 0; w < 4; ++w) {
    std::snprintf(hex + 16 * w, 17, "%016llx", static_cast<unsigned long long>(Mix(static_cast<uint64_t>(i) * 4 + w)));
  }
  return std::string(hex, 64);
}

std::string Location(int i) {
  return "/Users/shared/gateway/download/SHA256/" + Checksum(i) + "/package-" + std::to_string(i) + ".pkg";
}

gateway::PackageDetails Record(int i) {
  gateway::PackageDetails p;
  p.FileLocation = Location(i);
  p.Checksum = Checksum(i);
  p.HashAlgorithm = "SHA256";
  p.RequestedURL = "https://updates.example.com/packages/package-" + std::to_string(i) + ".pkg";
  p.Filename = "package-" + std::to_string(i) + ".pkg";
  p.FileSizeInBytes = 1000000 + i;
  p.DownloadTimeStampUTC = Time::FromUnix(1700000000 + i, 123456789);
  p.LastAccessedTimeStampUTC = Time::FromUnix(1700000000 + 2 * i, 987654321);
  p.Status = i % 2 ? "Downloaded" : "Downloading";
  p.ServeCount = i % 17;
  p.Headers = R"({"Accept":["*/*"],"User-Agent":["agent/1.0"]})";
  p.DownloadPath = "/Users/shared/gateway/download";
  return p;
}

cache::CacheDbPtr Filled(dal::GatewayDbPtr db = nullptr) {
  auto c = cache::NewCacheDb(nullptr, std::make_shared<model::Config>(), std::move(db));
  for (int i = 0; i < kRecords; ++i) (void)c->AddPackageRecord(Record(i), {});
  return c;
}

cache::CacheDb& Shared() {
  static cache::CacheDbPtr c = Filled();
  return *c;
}

void BM_CatalogueLookup(benchmark::State& st) {
  auto& c = Shared();
  std::vector<std::string> keys;
  for (int i = 0; i < 4096; ++i) keys.push_back(Location((i * 7919) % kRecords));
  size_t k = 0;
  for (auto _ : st) {
    auto r = c.GetPackageRecord(keys[k++ & 4095], {});
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_CatalogueLookup)->Repetitions(5)->ReportAggregatesOnly(true);

// Lookups while another thread replaces records without pause.
void BM_CatalogueLookupWhileWriting(benchmark::State& st) {
  auto& c = Shared();
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) (void)c.UpdatePackageRecord(Record((i * 31) % kRecords), {});
  });
  std::vector<std::string> keys;
  for (int i = 0; i < 4096; ++i) keys.push_back(Location((i * 7919) % kRecords));
  size_t k = 0;
  for (auto _ : st) {
    auto r = c.GetPackageRecord(keys[k++ & 4095], {});
    benchmark::DoNotOptimize(r);
  }
  stop = true;
  writer.join();
}
BENCHMARK(BM_CatalogueLookupWhileWriting)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();

void BM_CatalogueReplace(benchmark::State& st) {
  auto& c = Shared();
  std::vector<gateway::PackageDetails> recs;
  for (int i = 0; i < 1024; ++i) recs.push_back(Record((i * 7919) % kRecords));
  size_t k = 0;
  for (auto _ : st) {
    auto& r = recs[k++ & 1023];
    ++r.ServeCount;
    benchmark::DoNotOptimize(c.UpdatePackageRecord(r, {}));
  }
}
BENCHMARK(BM_CatalogueReplace)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_CatalogueChecksumLookup(benchmark::State& st) {
  auto& c = Shared();
  size_t k = 0;
  for (auto _ : st) {
    auto r = c.GetPackageRecordsByChecksum(Record(static_cast<int>((k++ * 7919) % kRecords)).Checksum, "SHA256");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_CatalogueChecksumLookup)->Repetitions(5)->ReportAggregatesOnly(true);

// A full snapshot scan keeping half of the records (hosted packages).
void BM_CatalogueSnapshotScan(benchmark::State& st) {
  auto& c = Shared();
  for (auto _ : st) {
    auto r = c.GetAllHostedPackages();
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_CatalogueSnapshotScan)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// Peer: an ordered map of records behind a reader/writer lock.
struct LockedMap {
  std::shared_mutex mu;
  std::map<std::string, gateway::PackageDetails> m;
};
LockedMap& Peer() {
  static LockedMap* p = [] {
    auto* lm = new LockedMap;
    for (int i = 0; i < kRecords; ++i) lm->m.emplace(Location(i), Record(i));
    return lm;
  }();
  return *p;
}

void BM_PeerMapLookup(benchmark::State& st) {
  auto& p = Peer();
  std::vector<std::string> keys;
  for (int i = 0; i < 4096; ++i) keys.push_back(Location((i * 7919) % kRecords));
  size_t k = 0;
  for (auto _ : st) {
    std::shared_lock<std::shared_mutex> l(p.mu);
    auto it = p.m.find(keys[k++ & 4095]);
    gateway::PackageDetails copy = it->second;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_PeerMapLookup)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_PeerMapReplace(benchmark::State& st) {
  auto& p = Peer();
  std::vector<gateway::PackageDetails> recs;
  for (int i = 0; i < 1024; ++i) recs.push_back(Record((i * 7919) % kRecords));
  size_t k = 0;
  for (auto _ : st) {
    auto& r = recs[k++ & 1023];
    ++r.ServeCount;
    std::unique_lock<std::shared_mutex> l(p.mu);
    p.m[r.FileLocation] = r;
  }
}
BENCHMARK(BM_PeerMapReplace)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_PeerMapScan(benchmark::State& st) {
  auto& p = Peer();
  for (auto _ : st) {
    std::vector<gateway::PackageDetails> out;
    std::shared_lock<std::shared_mutex> l(p.mu);
    for (const auto& [k, v] : p.m) {
      if (v.Status == "Downloaded") out.push_back(v);
    }
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_PeerMapScan)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// ---- through a real SQLite file ----

struct FileDb {
  std::filesystem::path dir;
  dal::GatewayDbPtr db;
  cache::CacheDbPtr catalogue;
  FileDb() {
    dir = std::filesystem::temp_directory_path() / ("catalogue-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    auto cfg = std::make_shared<model::Config>();
    cfg->DownloadPath = "/Users/shared/gateway/download";
    db = dal::NewGatewayDb(nullptr, sqlite::NewService({(dir / "gateway_db.db").string()}), cfg);
    (void)db->Init();
    catalogue = Filled(db);
    (void)catalogue->WriteBackOnce();
  }
  ~FileDb() { std::filesystem::remove_all(dir); }
};

FileDb& File() {
  static FileDb f;
  return f;
}

// A whole pass (after a failed pass or another writer of the table):
// snapshot of 100 000 records, delete and re-insert them in one SQLite
// transaction.
void BM_WriteBackPassFull(benchmark::State& st) {
  auto& f = File();
  for (auto _ : st) {
    st.PauseTiming();
    // An empty change set still counts as a write: the catalogue's last
    // pass no longer describes the table.
    (void)f.db->SyncPackageRecords({}, {}, f.db->PackageGeneration());
    st.ResumeTiming();
    if (auto err = f.catalogue->WriteBackOnce()) st.SkipWithError(err.Text().substr(0, 200).c_str());
  }
}
BENCHMARK(BM_WriteBackPassFull)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true);

// A later pass after 1 000 of the 100 000 records changed.
void BM_WriteBackPassIncremental(benchmark::State& st) {
  auto& f = File();
  (void)f.catalogue->WriteBackOnce();
  int round = 0;
  for (auto _ : st) {
    st.PauseTiming();
    ++round;
    for (int i = 0; i < 1000; ++i) {
      auto r = Record((i * 97 + round) % kRecords);
      r.ServeCount = round;
      (void)f.catalogue->UpdatePackageRecord(r, {});
    }
    st.ResumeTiming();
    if (auto err = f.catalogue->WriteBackOnce()) st.SkipWithError(err.Text().substr(0, 200).c_str());
  }
}
BENCHMARK(BM_WriteBackPassIncremental)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true);

// Start-up load: read 100 000 rows and add them to an empty catalogue.
// Its first pass then writes only what changed since.
void BM_StartupLoad(benchmark::State& st) {
  auto& f = File();
  for (auto _ : st) {
    auto c = cache::NewCacheDb(nullptr, std::make_shared<model::Config>(), f.db);
    if (auto err = c->ReadFromLocalDB()) st.SkipWithError(err.Text().c_str());
    st.PauseTiming();
    c.reset();
    st.ResumeTiming();
  }
}
BENCHMARK(BM_StartupLoad)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true);

// Start-up rebuild of the local database (read, drop, re-create, refill).
void BM_StartupRebuild(benchmark::State& st) {
  auto& f = File();
  for (auto _ : st) {
    if (auto err = f.db->Init()) st.SkipWithError(err.Text().c_str());
  }
}
BENCHMARK(BM_StartupRebuild)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
}  // namespace fenwary

BENCHMARK_MAIN();
