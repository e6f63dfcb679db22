/*
 * Exercises the utility helpers: checksum-name validation, header filtering into a flat map and
 * its JSON round trip, and directory size, deletion and free-space queries inside a per-test
 * temporary directory. It also covers filling blank download paths and HEAD-based download sizing
 * against a local canned HTTP server. The header tests install a Config through model::SafeConfig
 * and reset it to null at the end, so they share that process-wide state and must leave it
 * cleared. The DownloadSize tests set and unset proxy variables in the process environment, and
 * each one unsets what it set before asserting.
 */
#include "src/utils/utils.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "src/model/config.h"

namespace fenwary::utils {
namespace {

namespace fs = std::filesystem;

// Matching ignores case but not spacing or spelling: a leading blank or a hyphenated name is
// rejected, and an empty name maps to NONE rather than to an error.
TEST(ValidateChecksumAlgo, NamesAnyCaseNoTrimming) {
  struct Case {
    std::string in;
    const checksum::Type* want;  // null: error
  };
  for (const Case& c : {Case{"MD5", &checksum::MD5()}, Case{"md5", &checksum::MD5()},
                        Case{"sha1", &checksum::SHA1()}, Case{"Sha256", &checksum::SHA256()},
                        Case{"", &checksum::NONE()}, Case{"none", &checksum::NONE()},
                        Case{" MD5", nullptr}, Case{"SHA-256", nullptr}, Case{"crc32", nullptr}}) {
    // The error text embeds the raw input, so " MD5" yields "unsupported checksum type:  MD5" with
    // two spaces.
    auto got = ValidateChecksumAlgo(c.in);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << c.in;
      EXPECT_EQ(got.value(), *c.want) << c.in;
    } else {
      ASSERT_FALSE(got.ok()) << c.in;
      EXPECT_EQ(got.error().Text(), "unsupported checksum type: " + c.in);
    }
  }
}

// Names in PrimaryHeaders are compared without regard to case, so "url" drops "Url" and
// "CHECKSUMVALUE" drops "Checksumvalue". For a multi-valued header only the last value survives,
// and a header with no values adds nothing.
TEST(ApplyHeaders, DropsPrimaryHeadersAndKeepsLastValue) {
  auto cfg = std::make_shared<model::Config>();
  cfg->PrimaryHeaders = {"url", "CHECKSUMVALUE"};
  // ApplyHeaders reads the process-wide config, so the test installs its own and clears it at the
  // end so later tests do not see these PrimaryHeaders.
  model::SafeConfig().ReplaceConfig(cfg);
  std::map<std::string, std::string> header{{"User-Agent", "keep"}};
  ApplyHeaders(header, {{"Url", {"http://x"}},
                        {"Checksumvalue", {"abc"}},
                        {"Authorization", {"first", "second"}},
                        {"X-Empty", {}}});
  // The existing "User-Agent" entry is kept, so ApplyHeaders merges into the map rather than
  // replacing it.
  EXPECT_EQ(header, (std::map<std::string, std::string>{{"Authorization", "second"}, {"User-Agent", "keep"}}));
  model::SafeConfig().ReplaceConfig(nullptr);
}

// Even with an empty PrimaryHeaders list, Url, the checksum pair, Endpointid, Hostname and
// Forcedownload are dropped whatever their case, and only X-Token passes through.
TEST(ApplyHeaders, NeverForwardsTheGatewaysOwnHeaders) {
  model::SafeConfig().ReplaceConfig(std::make_shared<model::Config>());  // no primaryHeaders
  std::map<std::string, std::string> header;
  ApplyHeaders(header, {{"Url", {"http://x"}},
                        {"Checksumtype", {"SHA256"}},
                        {"Checksumvalue", {"abc"}},
                        {"Endpointid", {"machine-1"}},
                        {"Hostname", {"host-1"}},
                        {"FORCEDOWNLOAD", {"true"}},
                        {"X-Token", {"t"}}});
  EXPECT_EQ(header, (std::map<std::string, std::string>{{"X-Token", "t"}}));
  model::SafeConfig().ReplaceConfig(nullptr);
}

TEST(HeaderText, RoundTripAndErrors) {
  Headers h{{"B", {"2", "<&>"}}, {"A", {"1"}}, {"E", {}}};
  auto text = MapTOString(h);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text.value(), R"({"A":["1"],"B":["2","\u003c\u0026\u003e"],"E":[]})");
  EXPECT_EQ(MapTOString(nullptr).value(), "null");
  auto back = StringTOMap(text.value());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value(), h);

  EXPECT_TRUE(StringTOMap("null").value().empty());
  for (std::string bad : {"", "{", "[]", R"({"A":"x"})", R"({"A":[1]})"}) {
    auto r = StringTOMap(bad);
    ASSERT_FALSE(r.ok()) << bad;
    // rfind(prefix, 0) == 0 is a starts-with check, so only the fixed prefix of the message is
    // pinned and the parser's own text after "with error " is not.
    EXPECT_EQ(r.error().Text().rfind("failed to unmarshal the headers: " + bad + " with error ", 0), 0u)
        << r.error().Text();
  }
}

// Fixture that gives each test a fresh directory, named from the pid and a static counter, so
// concurrent test processes and successive tests never share a path.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> n{0};
    dir = fs::temp_directory_path() / ("utils-test-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    // Clears anything already at this path so each test starts from an empty directory.
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override {
    // Owner rights are added back before removal so that a directory left read-only cannot block
    // remove_all.
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(dir);
  }
  void Write(const fs::path& p, size_t bytes) {
    fs::create_directories(p.parent_path());
    // Writes exactly `bytes` copies of 'x', so the file sizes in the size test are exact.
    std::ofstream(p, std::ios::binary) << std::string(bytes, 'x');
  }
  fs::path dir;
};

// Sizes are summed in bytes and divided down, so 1,048,575 bytes, one byte short of 1 MiB, reports
// 0.
TEST_F(TempDir, DirSizeInMBRoundsDownSkipsLinksAndReportsErrors) {
  Write(dir / "a" / "one", 1048575 - 100);
  Write(dir / "b", 100);
  EXPECT_EQ(DirSizeInMB(dir.string()).value(), 0);  // 1,048,575 bytes
  // A link to a 3 MiB file counts with its own (tiny) size: just over 1 MiB.
  const fs::path big = dir.parent_path() / (dir.filename().string() + "-big");
  Write(big, 3 * 1048576);
  fs::create_symlink(big, dir / "link");
  auto withLink = DirSizeInMB(dir.string());
  // Removed before the assertions so that a failing ASSERT cannot leave the 3 MiB file behind.
  fs::remove(big);
  ASSERT_TRUE(withLink.ok());
  EXPECT_EQ(withLink.value(), 1);

  auto missing = DirSizeInMB((dir / "nope").string());
  ASSERT_FALSE(missing.ok());
  // A failed walk still returns 0 as its value alongside the error, and the error carries the OS
  // message text.
  EXPECT_EQ(missing.value(), 0);
  EXPECT_NE(missing.error().Text().find("No such file or directory"), std::string::npos) << missing.error().Text();
}

// DeleteFile returns a falsy Error on success, removes whole trees and treats a missing path as
// success, and the parent directory is left in place.
TEST_F(TempDir, DeleteFileRemovesTreesAndToleratesMissing) {
  Write(dir / "pkg" / "sub" / "f", 10);
  ASSERT_FALSE(DeleteFile((dir / "pkg").string()));
  EXPECT_FALSE(fs::exists(dir / "pkg"));
  EXPECT_FALSE(DeleteFile((dir / "never").string()));
  EXPECT_TRUE(fs::exists(dir));

  if (::geteuid() != 0) {  // permissions do not bind root
    Write(dir / "locked" / "f", 1);
    // Read and execute rights without write on the directory make unlinking its file fail, which
    // is the failure being provoked.
    fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    Error err = DeleteFile((dir / "locked").string());
    // Rights are restored before the asserts so that an ASSERT failure still leaves TearDown able
    // to clean up.
    fs::permissions(dir / "locked", fs::perms::owner_all);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text().rfind("failed to delete file saved at location: " + (dir / "locked").string() + " with error: ", 0), 0u);
  }
}

TEST_F(TempDir, DiskSpaceFree) {
  auto free = GetDiskSpaceFreeByPath(dir.string());
  ASSERT_TRUE(free.ok());
  EXPECT_GT(free.value(), 0u);
  // A missing path is reported as an error rather than as zero free space.
  EXPECT_FALSE(GetDiskSpaceFreeByPath((dir / "missing").string()).ok());
}

// Only entries with a blank DownloadPath (after trimming) and a non-blank FileLocation are
// rewritten. The location is joined under the base and normalised, so "/abs/../z.pkg" becomes
// "/dl/z.pkg" and "./q//r.pkg" becomes "/dl/q/r.pkg". Entry 2 has its own path and entry 3 a blank
// location, so both come back unchanged.
TEST(UpdateEmptyDownloadPath, FillsOnlyBlankPathsWithLocations) {
  std::vector<gateway::PackageDetails> in(5);
  in[0].FileLocation = "x/y.pkg";
  in[1].FileLocation = "/abs/../z.pkg";
  in[1].DownloadPath = "  \t";
  in[2].FileLocation = "a.pkg";
  in[2].DownloadPath = "/other";
  in[3].FileLocation = "  ";
  in[4].FileLocation = "./q//r.pkg";
  auto out = UpdateEmptyDownloadPath("/dl", in);
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0].FileLocation, "/dl/x/y.pkg");
  EXPECT_EQ(out[0].DownloadPath, "/dl");
  EXPECT_EQ(out[1].FileLocation, "/dl/z.pkg");
  EXPECT_EQ(out[2], in[2]);
  EXPECT_EQ(out[3], in[3]);
  EXPECT_EQ(out[4].FileLocation, "/dl/q/r.pkg");
}

// A one-shot HTTP/1.1 server on 127.0.0.1 answering each connection with the
// next canned reply.
class CannedServer {
 public:
  // Binds port 0 on loopback so the kernel picks a free port, which getsockname reads back. The
  // accept thread serves one connection per queued reply, in order.
  explicit CannedServer(std::vector<std::string> replies) : replies_(std::move(replies)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (const auto& reply : replies_) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::string req;
        char buf[4096];
        // Reads only up to the end of the header block. HEAD requests carry no body, so nothing
        // after the blank line is expected.
        while (req.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          req.append(buf, static_cast<size_t>(n));
        }
        requests_.push_back(req);
        std::string r = reply;
        size_t at = r.find("PORT");
        // The first "PORT" in a reply is replaced with the live port, so a redirect Location can
        // point back at this same server.
        if (at != std::string::npos) r.replace(at, 4, std::to_string(port_));
        (void)::write(c, r.data(), r.size());
        ::close(c);
      }
    });
  }
  // Shutting down the listening socket makes a pending accept fail, so the thread returns when
  // fewer connections arrived than replies were queued and join does not hang.
  ~CannedServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  const std::vector<std::string>& Requests() const { return requests_; }

 private:
  std::vector<std::string> replies_;
  std::vector<std::string> requests_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Proxy variables are cleared so that the HEAD requests reach the canned server directly.
TEST(DownloadSize, HeadAnswers) {
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("http_proxy");
  struct Case {
    std::vector<std::string> replies;
    int64_t size;        // when ok
    std::string error;   // otherwise
  };
  // A size beyond 32 bits must survive as int64, a 301 is followed to the second reply, a missing
  // or zero Content-Length is an error, and a non-2xx answer becomes "Status" plus its status
  // line.
  const Case cases[] = {
      {{"HTTP/1.1 200 OK\r\nContent-Length: 20972568575\r\nConnection: close\r\n\r\n"}, 20972568575, ""},
      {{"HTTP/1.1 301 Moved\r\nLocation: http://127.0.0.1:PORT/final\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: 42\r\nConnection: close\r\n\r\n"},
       42, ""},
      {{"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"}, 0, "Could not determine download size"},
      {{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"}, 0, "Could not determine download size"},
      {{"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"}, 0, "Status 404 Not Found"},
  };
  for (const auto& c : cases) {
    CannedServer srv(c.replies);
    auto got = DownloadSize(srv.Url("/pkg.dmg"));
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(got.value(), c.size);
      // Confirms the size was obtained with a HEAD request, not a GET.
      EXPECT_EQ(srv.Requests()[0].rfind("HEAD /pkg.dmg HTTP/1.1\r\n", 0), 0u);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
  // A file URL is refused outright. Port 1 on loopback has no listener, and the error is prefixed
  // with the method and the quoted URL.
  EXPECT_FALSE(DownloadSize("file:///etc/passwd").ok());
  auto refused = DownloadSize("http://127.0.0.1:1/x");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text().rfind("Head \"http://127.0.0.1:1/x\": ", 0), 0u) << refused.error().Text();
}

// With HTTP_PROXY set and no exclusions, the request for an unresolvable host goes to the proxy in
// absolute form, and the proxy's canned answer supplies the size.
TEST(DownloadSize, GoesThroughTheEnvironmentProxy) {
  CannedServer proxy({"HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\n"});
  ::setenv("HTTP_PROXY", proxy.Url("").c_str(), 1);
  ::unsetenv("NO_PROXY");
  ::unsetenv("no_proxy");
  auto got = DownloadSize("http://packages.example.invalid/a.pkg");
  ::unsetenv("HTTP_PROXY");
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got.value(), 7);
  EXPECT_EQ(proxy.Requests()[0].rfind("HEAD http://packages.example.invalid/a.pkg HTTP/1.1\r\n", 0), 0u)
      << proxy.Requests()[0];
}

// Loopback targets bypass the proxy without being listed, and NO_PROXY hosts go direct as well.
// The excluded host cannot resolve, so it fails, and the proxy sees no request at all.
TEST(DownloadSize, LoopbackAndExcludedHostsGoDirectAsDownloadsDo) {
  CannedServer proxy({"HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\n"});
  ::setenv("HTTP_PROXY", proxy.Url("").c_str(), 1);
  ::unsetenv("http_proxy");
  ::unsetenv("no_proxy");
  ::setenv("NO_PROXY", "packages.example.invalid", 1);
  CannedServer origin({"HTTP/1.1 200 OK\r\nContent-Length: 42\r\nConnection: close\r\n\r\n"});
  auto direct = DownloadSize(origin.Url("/pkg.dmg"));
  auto excluded = DownloadSize("http://packages.example.invalid/a.pkg");
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("NO_PROXY");
  ASSERT_TRUE(direct.ok()) << direct.error().Text();
  EXPECT_EQ(direct.value(), 42);
  EXPECT_FALSE(excluded.ok());  // no such host, and not asked of the proxy
  EXPECT_TRUE(proxy.Requests().empty());
}

}  // namespace
}  // namespace fenwary::utils
