// Shared pieces of the housekeeping tests: a temporary gateway tree with a
// real catalogue and local database and package files of chosen sizes.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "common/runtime/paths.h"
#include "common/runtime/units.h"
#include "common/sqlite/sqlite.h"
#include "src/cache/cache_db_impl.h"
#include "src/dal/gateway_db_impl.h"
#include "tests/support/capture_log.h"
#include "tests/support/fake_stores.h"

namespace fenwary::testing {

namespace fs = std::filesystem;

// root/{bin,db,plugin/gateway/download}, removed again on destruction.
class TempTree {
 public:
  // Makes a unique root folder under the system temp folder from a mkdtemp template, and throws if
  // that fails. It then creates bin, db and the nested download folder.
  TempTree() {
    std::string tmpl = (fs::temp_directory_path() / "gw-housekeeping-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    root = tmpl;
    bin = paths::Join(root, "bin");
    db = paths::Join(root, "db");
    download = paths::Join(root, "plugin/gateway/download");
    fs::create_directories(bin);
    fs::create_directories(db);
    fs::create_directories(download);
  }
  // The error_code overload is used so that a failed removal cannot throw from the destructor.
  ~TempTree() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // Copying is deleted because every copy would remove the same root when destroyed.
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  std::string root, bin, db, download;
};

// Creates any missing parent folders, then writes `bytes` copies of 'x', replacing any earlier
// content.
inline void WriteFileOfSize(const std::string& path, int64_t bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << std::string(static_cast<size_t>(bytes), 'x');
}

inline bool Exists(const std::string& path) {
  std::error_code ec;
  // symlink_status does not follow links, so a link counts as present even if its target is gone.
  // A failed lookup counts as absent.
  return fs::exists(fs::symlink_status(path, ec));
}

// A package record below `downloadDir` (MD5/<checksum>/<name>).
inline gateway::PackageDetails Package(const std::string& downloadDir, const std::string& checksum,
                                       std::string status, Time lastAccessed, Time downloadStarted = Time::Now()) {
  gateway::PackageDetails p;
  p.Checksum = checksum;
  p.HashAlgorithm = "MD5";
  p.RequestedURL = "https://upstream.example/" + checksum + ".pkg";
  p.Filename = checksum + ".pkg";
  p.DownloadPath = downloadDir;
  // For checksum "a" the file is <downloadDir>/MD5/a/a.pkg.
  p.FileLocation = paths::Join(downloadDir, "MD5/" + checksum, p.Filename);
  p.Status = std::move(status);
  p.LastAccessedTimeStampUTC = lastAccessed;
  p.DownloadTimeStampUTC = downloadStarted;
  return p;
}

// Whole seconds only; the nanoseconds are dropped. A negative value gives a time in the future.
inline Time SecondsAgo(int64_t s) { return Time::FromUnix(Time::Now().Unix() - s); }

// Real catalogue over a real local database file inside a TempTree.
struct RealStores {
  // Opens gateway_db.db in the tree's db folder and runs Init, then builds the catalogue on that
  // database and runs its Init. Either failure throws with the error text.
  RealStores(const TempTree& tree, model::ConfigPtr cfg, logger::LogPtr log) {
    gatewayDb = dal::NewGatewayDb(log, sqlite::NewService(sqlite::Config{paths::Join(tree.db, "gateway_db.db")}),
                                  cfg);
    if (auto err = gatewayDb->Init()) throw std::runtime_error(err.Text());
    catalogue = cache::NewCacheDb(log, cfg, gatewayDb);
    if (auto err = catalogue->Init()) throw std::runtime_error(err.Text());
  }
  dal::GatewayDbPtr gatewayDb;
  cache::CacheDbPtr catalogue;
};

using testsupport::FakeCacheDb;

}  // namespace fenwary::testing
