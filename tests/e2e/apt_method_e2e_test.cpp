// The apt transport end to end: the real apt-get in apt roots of its own,
// the real gateway, and a repository of three packages (built here with
// dpkg-deb and apt-ftparchive) served by an in-test mirror on 127.0.0.1.
#include <filesystem>

#include "tests/e2e/e2e_http.h"

namespace fenwary::e2e {
namespace {

namespace fs = std::filesystem;

// Each name becomes name_1.0_all.deb in the pool; Deb and Pool build the file name and its mirror
// path.
const std::vector<std::string> kPackages = {"alpha", "bravo", "charlie"};

std::string Deb(const std::string& name) { return name + "_1.0_all.deb"; }
std::string Pool(const std::string& name) { return "/debian/pool/main/" + Deb(name); }

// SetUp builds the repository once per test; the gateway is started only by tests that call
// StartGateway, so a test can run with it absent.
class AptMethodE2ETest : public GatewayTest {
 protected:
  void SetUp() override {
    // Skipping here comes before GatewayTest::SetUp, so nothing of the fixture is set up without
    // apt-get.
    if (Which("apt-get").empty()) {
      GTEST_SKIP() << "apt-get is not installed: the apt transport is not tested end to end";
    }
    GatewayTest::SetUp();
    BuildRepository();
  }

  void StartGateway() {
    // One retry with a one-second delay keeps failures quick; the concurrency cap is far above
    // what three packages need.
    WriteConfig({{"downloadRetry", 1}, {"downloadRetryDelayInSeconds", 1}, {"maxConcurrentRequests", 100000}});
    auto& gw = GatewayTest::StartGateway();
    ASSERT_TRUE(WaitReady()) << gw.Stderr();
    // The package server is up once it answers at all.
    ASSERT_TRUE(Eventually([&] { return AskDownload(port_, up.URL("/warm-up"), "").status != 0; }, 20s));
  }

  // Three small packages, their index and an unsigned Release file, served
  // by the mirror under /debian.
  void BuildRepository() {
    repo_ = tree_->root + "/repo";
    fs::create_directories(repo_ + "/pool/main");
    fs::create_directories(repo_ + "/dists/bookworm/main/binary-amd64");
    // The seed rises per package, so the three 30000-byte data files differ and so do the
    // packages' hashes.
    uint32_t seed = 1;
    for (const std::string& name : kPackages) {
      const std::string src = tree_->root + "/src/" + name;
      fs::create_directories(src + "/DEBIAN");
      fs::create_directories(src + "/usr/share/" + name);
      tree_->WriteFile(src + "/DEBIAN/control", "Package: " + name +
                                                    "\nVersion: 1.0\nArchitecture: all\n"
                                                    "Maintainer: Test <test@example.invalid>\n"
                                                    "Description: test package " + name + "\n");
      tree_->WriteFile(src + "/usr/share/" + name + "/data", Content(30000, seed++));
      const Ran built =
          RunProgram({"dpkg-deb", "--root-owner-group", "-Zgzip", "--build", src, repo_ + "/pool/main/" + Deb(name)},
                  tree_->root);
      ASSERT_EQ(built.status, 0) << built.err;
    }
    // Run inside repo_, so the index names files as pool/main/..., which apt resolves under the
    // /debian base of the source line.
    const Ran packages = RunProgram({"apt-ftparchive", "packages", "pool"}, repo_);
    ASSERT_EQ(packages.status, 0) << packages.err;
    tree_->WriteFile(repo_ + "/dists/bookworm/main/binary-amd64/Packages", packages.out);
    // The Release file lists the index's digests but is not signed, which is why the source line
    // carries trusted=yes.
    const Ran release = RunProgram({"apt-ftparchive", "-o", "APT::FTPArchive::Release::Suite=bookworm", "-o",
                                 "APT::FTPArchive::Release::Codename=bookworm", "-o",
                                 "APT::FTPArchive::Release::Architectures=amd64", "-o",
                                 "APT::FTPArchive::Release::Components=main", "release", "dists/bookworm"},
                                repo_);
    ASSERT_EQ(release.status, 0) << release.err;
    tree_->WriteFile(repo_ + "/dists/bookworm/Release", release.out);
    // Publishes every file of the repository on the mirror under /debian with its path relative to
    // repo_.
    for (const auto& e : fs::recursive_directory_iterator(repo_)) {
      if (e.is_regular_file()) up.Put("/debian/" + fs::relative(e.path(), repo_).string(), ReadFile(e.path()));
    }
  }

  // An apt root of its own: state, cache, configuration, and the system's
  // methods with this one beside them under both names.
  std::string AptRoot(const std::string& name, const std::string& fallback) {
    // An empty status file means no installed packages; linking every system method keeps plain
    // http available for direct fallback, next to the gateway method under fenwary+http and
    // fenwary+https.
    const std::string root = tree_->root + "/" + name;
    for (const char* d : {"etc/apt.conf.d", "etc/preferences.d", "etc/sources.list.d", "etc/trusted.gpg.d",
                          "state/lists/partial", "cache/archives/partial", "methods", "log", "dl"}) {
      fs::create_directories(root + "/" + d);
    }
    tree_->WriteFile(root + "/state/status", "");
    for (const auto& m : fs::directory_iterator("/usr/lib/apt/methods")) {
      fs::create_symlink(m.path(), root + "/methods/" + m.path().filename().string());
    }
    fs::create_symlink(GW_APT_METHOD_BIN, root + "/methods/fenwary+http");
    fs::create_symlink(GW_APT_METHOD_BIN, root + "/methods/fenwary+https");
    // Prefixing the mirror URL with "fenwary+" sends every fetch of this source through the
    // gateway method.
    tree_->WriteFile(root + "/etc/sources.list", "deb [trusted=yes] fenwary+" + up.URL("/debian") + " bookworm main\n");
    Configure(root, name, fallback);
    return root;
  }
  // All of apt's folders point into the root; NoLocking and Sandbox::User root let apt-get run
  // without the system lock or its unprivileged user, Retries 0 makes a failure final, and the
  // fenwary keys give the gateway address, the endpoint name, the fallback and the time limit.
  // Calling it again changes the fallback of an existing root.
  void Configure(const std::string& root, const std::string& endpoint, const std::string& fallback) {
    tree_->WriteFile(root + "/apt.conf",
                     "Dir::State \"" + root + "/state/\";\n"
                     "Dir::State::status \"" + root + "/state/status\";\n"
                     "Dir::Cache \"" + root + "/cache/\";\n"
                     "Dir::Etc \"" + root + "/etc/\";\n"
                     "Dir::Bin::Methods \"" + root + "/methods/\";\n"
                     "Dir::Log \"" + root + "/log/\";\n"
                     "Debug::NoLocking \"true\";\n"
                     "APT::Sandbox::User \"root\";\n"
                     "APT::Architecture \"amd64\";\n"
                     "APT::Architectures { \"amd64\"; };\n"
                     "Acquire::Languages \"none\";\n"
                     "Acquire::Retries \"0\";\n"
                     "Acquire::fenwary::Gateway \"http://127.0.0.1:" + std::to_string(port_) + "\";\n"
                     "Acquire::fenwary::EndpointID \"" + endpoint + "\";\n"
                     "Acquire::fenwary::Fallback \"" + fallback + "\";\n"
                     "Acquire::fenwary::Timeout \"30s\";\n");
  }

  Ran Apt(const std::string& root, std::vector<std::string> args) {
    // APT_CONFIG points apt-get at this root's apt.conf, and the working folder dl is where
    // "apt-get download" writes its files.
    args.insert(args.begin(), {"env", "APT_CONFIG=" + root + "/apt.conf", "apt-get", "-q", "-y"});
    return RunProgram(args, root + "/dl");
  }
  std::string RepoFile(const std::string& name) const { return ReadFile(repo_ + "/pool/main/" + Deb(name)); }

  Upstream up;
  std::string repo_;
};

// Machine a uses "download" into dl and machine b "install --download-only" into cache/archives;
// both must get byte-identical packages while the mirror sees one GET per package, the second copy
// coming from the gateway.
TEST_F(AptMethodE2ETest, TwoMachinesGetTheSamePackagesWhichTheMirrorServesOnce) {
  StartGateway();
  const std::string a = AptRoot("a", "direct"), b = AptRoot("b", "direct");

  Ran r = Apt(a, {"update"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  r = Apt(a, {"download", "alpha", "bravo", "charlie"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  r = Apt(b, {"update"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  r = Apt(b, {"install", "--download-only", "alpha", "bravo", "charlie"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  for (const std::string& name : kPackages) {
    const std::string want = RepoFile(name);
    EXPECT_TRUE(ReadFile(a + "/dl/" + Deb(name)) == want) << name;
    EXPECT_TRUE(ReadFile(b + "/cache/archives/" + Deb(name)) == want) << name;
    EXPECT_EQ(up.Gets(Pool(name)), 1u) << name;
  }
  // The index is known by its digest and comes through the gateway too;
  // the Release file changes in place and each machine fetches it itself.
  EXPECT_EQ(up.Gets("/debian/dists/bookworm/main/binary-amd64/Packages"), 1u);
  EXPECT_EQ(up.Gets("/debian/dists/bookworm/Release"), 2u);
}

// Direct fallback must fetch from the mirror itself; after Configure switches to "none", the same
// missing gateway must fail the download, leave no file and send nothing to the mirror.
TEST_F(AptMethodE2ETest, WithTheGatewayDownDirectFallbackFetchesTheMirrorAndNoneFails) {
  // No gateway on port_.
  const std::string root = AptRoot("a", "direct");
  Ran r = Apt(root, {"update"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  r = Apt(root, {"download", "alpha"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(ReadFile(root + "/dl/" + Deb("alpha")) == RepoFile("alpha"));

  Configure(root, "a", "none");
  r = Apt(root, {"download", "bravo"});
  EXPECT_NE(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("gateway http://127.0.0.1:" + std::to_string(port_) + " unreachable"), std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(root + "/dl/" + Deb("bravo")));
  EXPECT_EQ(up.Gets(Pool("bravo")), 0u);
}

TEST_F(AptMethodE2ETest, APackageChangedOnTheMirrorIsAHashMismatchAndLeavesNoFile) {
  StartGateway();
  const std::string root = AptRoot("a", "direct");
  Ran r = Apt(root, {"update"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The mirror now serves different bytes while the index still holds the old hash, so the
  // download through the gateway must fail apt's check.
  up.Put(Pool("alpha"), Content(4000, 99));

  r = Apt(root, {"download", "alpha"});
  EXPECT_NE(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("Hash Sum mismatch"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(root + "/dl/" + Deb("alpha")));
  // Any entry left in dl or in the partial folder is reported as a separate failure.
  for (const auto& e : fs::recursive_directory_iterator(root + "/dl")) ADD_FAILURE() << "kept " << e.path();
  for (const auto& e : fs::directory_iterator(root + "/cache/archives/partial")) ADD_FAILURE() << "kept " << e.path();
}

}  // namespace
}  // namespace fenwary::e2e
