// Full disks for real: the download, database and log folders each on a
// small tmpfs of their own, filled while the real gateway runs. Mounting
// needs root; without it the tests are skipped with the reason.
#include <SQLiteCpp/Database.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>

#include "common/checksum/checksum.h"
#include "tests/e2e/e2e_fixture.h"
#include "tests/e2e/e2e_http.h"
#include "tests/support/http_server.h"

namespace fenwary::e2e {
namespace {

namespace fs = std::filesystem;
using testsupport::BodyWriter;
using testsupport::HttpReply;
using testsupport::HttpRequest;
using testsupport::HttpServer;

// Fills the volume of `dir` with one file until a write fails; returns its
// path.
std::string FillUp(const std::string& dir) {
  const std::string path = dir + "/filler";
  std::ofstream out(path, std::ios::binary);
  const std::string block(64 * 1024, 'f');
  for (int i = 0; i < 100000 && out.write(block.data(), block.size()); ++i) {
  }
  for (int i = 0; i < 1000000 && out.write("f", 1) && out.flush(); ++i) {
  }
  return path;
}

size_t Count(const std::vector<std::string>& lines, const std::string& needle) {
  return static_cast<size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(needle) != std::string::npos; }));
}
size_t Count(const std::vector<agentcore::HttpMessage>& msgs, const std::string& needle) {
  return static_cast<size_t>(std::count_if(msgs.begin(), msgs.end(), [&](const agentcore::HttpMessage& m) {
    return m.raw.find(needle) != std::string::npos;
  }));
}

// Everything below `dir` that is not a folder, as paths relative to it.
std::vector<std::string> FilesBelow(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_directory()) out.push_back(fs::relative(it->path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

class FullDiskE2ETest : public GatewayTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "full-disk tests mount a tmpfs and need root";
    // Root in a container may still be refused a mount.
    char probe[] = "/tmp/gwtmpfsXXXXXX";
    if (::mkdtemp(probe) == nullptr) GTEST_SKIP() << "no temporary folder to probe a mount";
    const int mounted = ::mount("tmpfs", probe, "tmpfs", 0, "size=64k");
    const int err = errno;
    if (mounted == 0) ::umount2(probe, MNT_DETACH);
    ::rmdir(probe);
    if (mounted != 0) GTEST_SKIP() << "full-disk tests cannot mount a tmpfs here: " << std::strerror(err);
    GatewayTest::SetUp();
    set_up_ = true;
  }
  void TearDown() override {
    if (!set_up_) return;
    GatewayTest::TearDown();
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
  }

  // A tmpfs of `bytes` on `dir` until the test ends; skips when the kernel
  // refuses.
  bool Mount(const std::string& dir, int64_t bytes) {
    const std::string opts = "size=" + std::to_string(bytes);
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, opts.c_str()) != 0) {
      ADD_FAILURE() << "mount tmpfs on " << dir << ": " << std::strerror(errno);
      return false;
    }
    mounts_.push_back(dir);
    return true;
  }

  void Start(nlohmann::ordered_json overrides = nlohmann::ordered_json::object()) {
    overrides["downloadRetry"] = 2;
    overrides["downloadRetryDelayInSeconds"] = 1;
    overrides["maxConcurrentRequests"] = 100000;
    if (!overrides.contains("dBSyncTimeInSeconds")) overrides["dBSyncTimeInSeconds"] = 1;
    WriteConfig(overrides);
    auto& gw = StartGateway();
    ASSERT_TRUE(WaitReady()) << gw.Stderr();
    ASSERT_TRUE(Eventually([&] { return Http(port_, "GET", "/health").status == 200; }, 20s));
  }

  Reply Ask(const std::string& path) {
    return Http(port_, "GET", "/download/",
                {{"url", up_.URL(path)},
                 {"checksumType", "SHA256"},
                 {"checksumValue", Sha256(files_.at(path))},
                 {"endpointID", "e1"},
                 {"hostName", "h1"}});
  }
  // The package's bytes through the redirect, once it is served.
  std::string Fetch(const std::string& path) {
    Reply r;
    if (!Eventually([&] { return (r = Ask(path)).status == 302; }, 30s)) return "status " + std::to_string(r.status);
    return Http(port_, "GET", r.Location(), {{"endpointID", "e1"}}).body;
  }
  // Write-back passes seen so far.
  size_t Syncs() {
    const std::string text = core_.LogText();
    size_t n = 0;
    for (size_t p = text.find("MEMORY TO SQLITE SYNC DONE"); p != std::string::npos;
         p = text.find("MEMORY TO SQLITE SYNC DONE", p + 1)) {
      ++n;
    }
    return n;
  }
  size_t StoredPackages() {
    SQLite::Database db(tree_->db + "/gateway_db.db", SQLite::OPEN_READONLY);
    // The gateway may be writing its tables at this moment.
    db.setBusyTimeout(5000);
    return static_cast<size_t>(db.execAndGet("SELECT count(*) FROM package_details").getInt64());
  }

  // Packages of the upstream; a HEAD is refused, so the gateway cannot know
  // a size before it downloads.
  std::map<std::string, std::string> files_ = {
      {"/small.bin", std::string(10000, 's')},
      {"/other.bin", std::string(20000, 'o')},
      {"/big.bin", std::string(3 << 20, 'b')},
  };
  HttpServer up_{[this](const HttpRequest& r) {
    if (r.method == "HEAD") return HttpReply::Text(405, "no HEAD");
    auto it = files_.find(r.Path());
    if (it == files_.end()) return HttpReply::Text(404, "missing");
    return HttpReply::Text(200, it->second).Header("ETag", "\"" + r.Path() + "\"");
  }};
  std::vector<std::string> mounts_;
  bool set_up_ = false;
};

// A download that runs out of room fails cleanly (with or without resumable
// partial bodies), the rest keeps being served, and once room is made the
// next request downloads the package.
TEST_F(FullDiskE2ETest, DownloadFolderFullFailsTheDownloadCleanly) {
  for (const bool ranges : {false, true}) {
    SCOPED_TRACE(ranges ? "enableRangeRequests" : "whole bodies");
    ASSERT_TRUE(Mount(tree_->download, 4 << 20));
    const std::string filler = tree_->download + "/filler";
    std::ofstream(filler, std::ios::binary) << std::string(2 << 20, 'f');
    Start({{"enableRangeRequests", ranges}});
    ASSERT_EQ(Fetch("/small.bin"), files_["/small.bin"]);

    EXPECT_EQ(Ask("/big.bin").status, 404);
    const size_t round = ranges ? 2 : 1;
    ASSERT_TRUE(Eventually([&] { return Count(core_.Reports(), "NotEnoughDiscSpace") == round; }, 30s))
        << core_.LogText();
    EXPECT_TRUE(Eventually([&] { return Count(core_.LogLines(), "NotEnoughDiscSpace") >= round; }, 10s));
    const std::string bigDir = tree_->download + "/SHA256/" + Sha256(files_["/big.bin"]);
    EXPECT_TRUE(Eventually([&] { return !fs::exists(bigDir); }, 10s)) << testing::PrintToString(FilesBelow(bigDir));
    const std::string smallFile = "SHA256/" + Sha256(files_["/small.bin"]) + "/small.bin";
    EXPECT_EQ(FilesBelow(tree_->download), (std::vector<std::string>{smallFile, "filler"}));

    // Other packages are still served and downloaded.
    EXPECT_EQ(Fetch("/small.bin"), files_["/small.bin"]);
    EXPECT_EQ(Fetch("/other.bin"), files_["/other.bin"]);

    // Room for it: the next request downloads it.
    fs::remove(filler);
    EXPECT_EQ(Fetch("/big.bin"), files_["/big.bin"]);

    ASSERT_EQ(Interrupt(), 0);
    ASSERT_EQ(::umount2(tree_->download.c_str(), MNT_DETACH), 0);
    mounts_.pop_back();
    fs::remove_all(tree_->db);
    fs::create_directories(tree_->db);
  }
}

// A full database folder fails the write-back pass with an ERROR line; the
// stored table stays the previous whole one and the next pass with room
// writes everything the catalogue gained meanwhile.
TEST_F(FullDiskE2ETest, DatabaseFolderFullKeepsThePreviousTableUntilRoomReturns) {
  ASSERT_TRUE(Mount(tree_->db, 1 << 20));
  Start();
  ASSERT_EQ(Fetch("/small.bin"), files_["/small.bin"]);
  ASSERT_TRUE(Eventually([&] { return StoredPackages() == 1; }, 20s));

  const std::string filler = FillUp(tree_->db);
  ASSERT_EQ(Fetch("/other.bin"), files_["/other.bin"]);
  ASSERT_TRUE(core_.WaitForLogLine("writeToLocalDBFailed", 20s)) << core_.LogText();
  EXPECT_EQ(StoredPackages(), 1u);
  EXPECT_EQ(Http(port_, "GET", "/health").status, 200);

  fs::remove(filler);
  EXPECT_TRUE(Eventually([&] { return StoredPackages() == 2; }, 20s));
}

// A full log folder neither stops serving nor the lines to the agent core.
TEST_F(FullDiskE2ETest, LogFolderFullKeepsServingAndLoggingToTheAgentCore) {
  ASSERT_TRUE(Mount(tree_->bin, 1 << 20));
  fs::create_symlink(GatewayBinary(), tree_->program);
  Start();
  FillUp(tree_->bin);
  ASSERT_EQ(Fetch("/small.bin"), files_["/small.bin"]);
  EXPECT_TRUE(core_.WaitForLogLine("Serving the file from server", 10s));
  const size_t before = Syncs();
  EXPECT_TRUE(Eventually([&] { return Syncs() > before; }, 20s)) << "logging to the agent core stopped";
  EXPECT_EQ(Fetch("/other.bin"), files_["/other.bin"]);
  EXPECT_TRUE(gw_->Running());
}

// A download folder the gateway cannot write is an ERROR line and a report
// at start; the gateway keeps serving and answering commands.
TEST_F(FullDiskE2ETest, ReadOnlyDownloadFolderIsReportedAtStartAndCommandsAreAnswered) {
  ASSERT_EQ(::mount("tmpfs", tree_->download.c_str(), "tmpfs", MS_RDONLY, "size=1m"), 0) << std::strerror(errno);
  mounts_.push_back(tree_->download);
  Start();
  ASSERT_TRUE(Eventually([&] { return Count(core_.Reports(), "DownloadFolderNotWritable") == 1; }, 20s))
      << core_.LogText();
  EXPECT_TRUE(core_.WaitForLogLine("DownloadFolderNotWritable download folder " + tree_->download, 10s))
      << core_.LogText();
  auto stats = SendCommand(tree_->agentToPlugin, "/statistics");
  ASSERT_TRUE(stats.ok()) << stats.error().Text();
  EXPECT_NE(stats.value().find("200 OK"), std::string::npos) << stats.value();
  EXPECT_EQ(Http(port_, "GET", "/health").status, 200);
  EXPECT_TRUE(gw_->Running());
}

}  // namespace
}  // namespace fenwary::e2e
