/*
 * Tests the downloader service end to end against local HTTP servers. A fixture builds a Config
 * that writes into a temporary folder and logs into a capture log. Each test then calls Download
 * and checks the Response codes and texts, the requests the servers saw, and the files left on
 * disk. The areas covered are config defaults, redirects and header forwarding, size limits, file
 * naming, checksums, mirrors, proxy fallback, TLS, gzip and injected disk faults. Every TEST_F
 * gets a fresh fixture, so server request counts and folder contents start empty in each test.
 */
#include "common/downloader/downloader.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <regex>

#include "common/downloader/http_service.h"
#include "common/logger/logger.h"
#include "tests/support/capture_log.h"
#include "tests/support/fault_env.h"
#include "tests/support/http_server.h"

namespace fenwary::downloader {
namespace {

using testsupport::HttpReply;
using testsupport::HttpRequest;
using testsupport::HttpServer;

using testsupport::CaptureLog;

// Asks the kernel for a free loopback port by binding to port 0, since the value-initialised
// address leaves sin_port zero. It reads back the assigned number and closes the socket, so
// nothing listens there and connections to it are expected to be refused.
int ClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  // The port comes back in network byte order and is converted to host order for use in URLs.
  return ntohs(a.sin_port);
}

// Hex MD5 of text. The .value() calls assume that both the service lookup and the calculation
// succeed. It is used to build expected file names and the published .MD5 body.
std::string MD5Hex(std::string_view text) {
  return checksum::CalculateText(*checksum::GetService(checksum::MD5()).value(), text).value();
}
// Hex SHA-256 of text, used for given digests and for the deliberately wrong published one.
std::string SHA256Hex(std::string_view text) {
  return checksum::CalculateText(*checksum::GetService(checksum::SHA256()).value(), text).value();
}

// Short timeouts make refused or stalled connections fail fast. Tests that need a variant, such as
// strict TLS or a proxy, copy this and change one field.
webclient::ClientConfig QuickClient() {
  webclient::ClientConfig c;
  c.TimeoutMinute = 1;
  c.DialTimeoutSecond = 5;
  c.TLSHandshakeTimeoutSecond = 5;
  c.MaxIdleConnsPerHost = 4;
  return c;
}

// Routes of the origin server used by most tests.
HttpReply Origin(const HttpRequest& r) {
  // Routes match on the path alone. FileNames requests /files/pkg.zip?token=abc and expects the
  // package route to answer.
  const std::string p = r.Path();
  // "/hop/<n>" redirects to "/hop/<n-1>" until 0, so /hop/9 costs ten requests. rfind with
  // position 0 is a prefix test.
  if (p.rfind("/hop/", 0) == 0) {
    // stoi throws on a non-numeric suffix; only numeric hop paths are requested.
    const int n = std::stoi(p.substr(5));
    if (n > 0) return HttpReply::Redirect("/hop/" + std::to_string(n - 1));
    return HttpReply::Text(200, "after redirects");
  }
  if (p == "/report") {
    // The Content-Disposition name supplies the kept file name, or only its extension when names
    // are hashed.
    return HttpReply::Text(200, "pdf bytes").Header("Content-Disposition", "attachment; filename=\"report.pdf\"");
  }
  // The name carries directory parts; FileNames expects just "evil.sh" inside the download folder.
  if (p == "/sneaky") {
    return HttpReply::Text(200, "x").Header("Content-Disposition", "attachment; filename=\"../../evil.sh\"");
  }
  // A name of ".." is unusable, so FileNames expects the bare URL digest instead.
  if (p == "/dots") return HttpReply::Text(200, "x").Header("Content-Disposition", "attachment; filename=\"..\"");
  if (p == "/go") return HttpReply::Redirect("/files/final.tar.gz");
  if (p == "/files/pkg.zip" || p == "/files/final.tar.gz") return HttpReply::Text(200, "package");
  if (p == "/pkg.bin") return HttpReply::Text(200, "payload");
  // 100000 bytes with a strong ETag, so a resumable attempt has a validator. The disk-fault cases
  // trigger after 4096 or 50000 bytes, both inside this body.
  if (p == "/big.bin") return HttpReply::Text(200, std::string(100000, 'x')).Header("ETag", "\"v1\"");
  // The published digest is padded with spaces and a newline, yet
  // ChecksumFetchedFromServerWhenNotGiven still succeeds with it.
  if (p == "/pkg.bin.MD5") return HttpReply::Text(200, "  " + MD5Hex("payload") + "\n");
  // The published SHA-256 is of "other", so it never matches "payload".
  if (p == "/pkg.bin.SHA256") return HttpReply::Text(200, SHA256Hex("other"));
  // ProxyStatusWithoutConfiguredProxyWritesNothing expects this 403 to be reported as a proxy
  // failure even without a proxy.
  if (p == "/forbidden") return HttpReply::Text(403, "no");
  if (p == "/broken") return HttpReply::Text(500, "oops");
  // The body is gzip-encoded on the wire. The test expects the decoded text on disk and a digest
  // over the decoded bytes.
  if (p == "/zipped") return HttpReply::Text(200, testsupport::Gzip("decoded text")).Header("Content-Encoding", "gzip");
  // A redirect to a non-HTTP scheme, expected to end as RequestCreationFailed.
  if (p == "/to-file") return HttpReply::Redirect("file:///etc/hostname");
  if (p == "/truncated") {
    HttpReply reply;
    // The declared length of 1000 exceeds the 500 bytes actually written, so the body ends short
    // and the copy must fail.
    reply.contentLength = 1000;
    reply.stream = [](testsupport::BodyWriter& w) { w.Write(std::string(500, 't')); };
    return reply;
  }
  // 404 is in the default retryable set; NotFoundWithoutMirrorsIsOneRequest relies on this default
  // route.
  return HttpReply::Text(404, "missing");
}

// Members are built in declaration order. The temp dir, capture log, origin server and service are
// therefore ready before any test body runs.
class DownloaderTest : public ::testing::Test {
 protected:
  // Baseline config: download into the temp dir, tag log lines with "tx-1", skip checksums, and
  // log into the shared capture log.
  Config Make(const std::string& url) {
    Config c;
    c.URL = url;
    c.DownloadLocation = dir.path();
    c.TransactionID = "tx-1";
    c.CheckSumType = checksum::NONE();
    // The init-capture copies the shared_ptr, so every copy of the Config keeps the capture log
    // alive.
    c.LoggerFunc = [log = log] { return log; };
    return c;
  }

  testsupport::TempDir dir;
  std::shared_ptr<CaptureLog> log = std::make_shared<CaptureLog>();
  HttpServer origin{&Origin};
  // Default client: no proxy, and as TlsVerificationAndGzip notes, ValidateSSLCertificate is
  // false.
  ServicePtr svc = GetDownloader(QuickClient());
};

// Getters fall back to defaults for unset fields: one retry, statuses 404 and 429, user agent
// "downloader", a 32768-byte buffer, and a non-null discarding logger. Set fields are returned as
// given.
TEST(DownloaderConfigTest, Operations) {
  Config c;
  EXPECT_EQ(c.GetDownloadRetryCount(), 1);
  c.DownloadRetryCount = 4;
  EXPECT_EQ(c.GetDownloadRetryCount(), 4);
  EXPECT_EQ(c.GetRetryableStatuses(), (StatusSet{{404, true}, {429, true}}));
  c.RetryableStatuses = StatusSet{{503, true}};
  EXPECT_EQ(c.GetRetryableStatuses(), (StatusSet{{503, true}}));
  EXPECT_EQ(c.UsrAgent(), "downloader");
  EXPECT_EQ(c.BuffSize(), 32768);
  c.UserAgent = "ua";
  c.BufferSize = 7;
  EXPECT_EQ(c.UsrAgent(), "ua");
  EXPECT_EQ(c.BuffSize(), 7);
  EXPECT_NE(c.Logger(), nullptr);  // the discarding logger

  // With neither FileName nor KeepOriginalName, the destination is "fenwary" plus digits under the
  // location. It is computed once and cached, so a second call returns the same path.
  c.DownloadLocation = "/d";
  EXPECT_TRUE(std::regex_match(c.Destination(), std::regex("/d/fenwary[0-9]+")));
  EXPECT_EQ(c.Destination(), c.Destination());  // cached
  // KeepOriginalName without a FileName gives "<location>/." until a real name is known; the
  // Mirrors test notes that failures can cache this value.
  Config keep;
  keep.KeepOriginalName = true;
  keep.DownloadLocation = "/d";
  EXPECT_EQ(keep.Destination(), "/d/.");
  Config named;
  named.FileName = "a.bin";
  named.DownloadLocation = "/d";
  EXPECT_EQ(named.Destination(), "/d/a.bin");
}

// Even with 404 retryable and three retries allowed, a URL without mirrors is requested once, and
// nothing is written on failure.
TEST_F(DownloaderTest, NotFoundWithoutMirrorsIsOneRequest) {
  Config c = Make(origin.URL("/nothing"));
  c.DownloadRetryCount = 3;
  Response r = svc->Download(c);
  EXPECT_EQ(r.ErrorCode, "HandleResponseFailed");
  EXPECT_EQ(r.Error.Text(), "Failed to download. StatusCode 404");
  EXPECT_EQ(origin.RequestCount(), 1u);
  EXPECT_TRUE(dir.List().empty());
}

// Nine redirects are followed. Caller headers are resent on every hop and arrive in canonical
// case, such as X-Api-Key and Checksumvalue.
TEST_F(DownloaderTest, RedirectChainsReapplyHeadersAndStopAtTen) {
  Config c = Make(origin.URL("/hop/9"));
  c.KeepOriginalName = true;
  c.Header = std::make_shared<HeaderMap>(HeaderMap{{"x-api-key", "k1"}, {"checksumValue", "abc"}});
  Response ok = svc->Download(c);
  ASSERT_FALSE(ok.Error) << ok.Error.Text();
  // Without Content-Disposition, the last path segment of the final URL, "0", becomes the kept
  // name.
  EXPECT_EQ(ok.Destination, dir.path() + "/0");
  EXPECT_EQ(dir.Read("0"), "after redirects");
  const auto reqs = origin.Requests();
  ASSERT_EQ(reqs.size(), 10u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.Header("X-Api-Key"), "k1") << r.target;
    auto names = r.HeaderNames();
    EXPECT_NE(std::find(names.begin(), names.end(), "Checksumvalue"), names.end()) << r.target;
    EXPECT_NE(std::find(names.begin(), names.end(), "X-Api-Key"), names.end()) << r.target;
  }

  // Traced for /hop/10: requests go to /hop/10 down to /hop/1, and the tenth redirect, to /hop/0,
  // is not followed. That adds 10 to the 10 requests above, hence 20.
  Config ten = Make(origin.URL("/hop/10"));
  Response stopped = svc->Download(ten);
  EXPECT_EQ(stopped.ErrorCode, "RequestExecutionFailed");
  EXPECT_EQ(stopped.Error.Text(), "Get \"/hop/0\": stopped after 10 redirects");
  EXPECT_EQ(origin.RequestCount(), 20u);
}

// A redirect within one server keeps Authorization and Cookie. A redirect to another server, here
// a different port, drops Authorization, Cookie and Proxy-Authorization but still sends other
// caller headers.
TEST_F(DownloaderTest, CredentialsStayWithTheirOriginOnRedirects) {
  HttpServer other([](const HttpRequest&) { return HttpReply::Text(200, "elsewhere"); });
  HttpServer first([&](const HttpRequest& r) {
    if (r.Path() == "/a") return HttpReply::Redirect("/b");
    return HttpReply::Redirect(other.URL("/c"));
  });
  Config c = Make(first.URL("/a"));
  c.FileName = "c.bin";
  c.Header = std::make_shared<HeaderMap>(HeaderMap{
      {"Authorization", "Bearer t"}, {"Cookie", "s=1"}, {"Proxy-Authorization", "Basic x"}, {"X-Api-Key", "k1"}});
  Response r = svc->Download(c);
  ASSERT_FALSE(r.Error) << r.Error.Text();
  EXPECT_EQ(dir.Read("c.bin"), "elsewhere");

  const auto same = first.Requests();
  ASSERT_EQ(same.size(), 2u);
  for (const auto& req : same) {
    EXPECT_EQ(req.Header("Authorization"), "Bearer t") << req.target;
    EXPECT_EQ(req.Header("Cookie"), "s=1") << req.target;
  }
  const auto away = other.Requests();
  ASSERT_EQ(away.size(), 1u);
  for (const char* name : {"Authorization", "Cookie", "Proxy-Authorization"}) {
    EXPECT_FALSE(away[0].HasHeader(name)) << name;
  }
  EXPECT_EQ(away[0].Header("X-Api-Key"), "k1");
}

// The limit counts whole mebibytes as the size probe does: 0 lets through
// any body below 1 MiB, from its length or from the bytes as they come.
TEST_F(DownloaderTest, SizeLimitHoldsForTheBodyItself) {
  constexpr int64_t kMiB = 1 << 20;
  // "/len/<n>" declares its length up front; "/chunked/<n>" sends none, so the limit must be
  // enforced on bytes as they stream.
  HttpServer sized([](const HttpRequest& r) {
    const std::string p = r.Path();  // "/len/<n>" or "/chunked/<n>"
    const size_t n = std::stoul(p.substr(p.rfind('/') + 1));
    HttpReply reply;
    if (p.rfind("/len/", 0) == 0) reply.contentLength = static_cast<int64_t>(n);
    reply.stream = [n](testsupport::BodyWriter& w) { w.Write(std::string(n, 's')); };
    return reply;
  });
  struct Case {
    std::string path;
    int64_t limit;
    std::string error;  // "" for success
  };
  // Worked cases: 1 MiB - 1 byte counts as 0MB and passes a 0 limit, while exactly 1 MiB counts as
  // 1MB and fails. A 3 MiB stream with limit 1 is stopped once 2 MiB are counted, so the message
  // names 2MB rather than 3.
  const std::vector<Case> cases = {
      {"/len/" + std::to_string(kMiB - 1), 0, ""},
      {"/len/" + std::to_string(kMiB), 0, "download package size is 1MB, MaxAllowed size is 0MB"},
      {"/chunked/" + std::to_string(kMiB - 1), 0, ""},
      {"/chunked/" + std::to_string(kMiB), 0, "download package size is 1MB, MaxAllowed size is 0MB"},
      {"/chunked/" + std::to_string(3 * kMiB), 1, "download package size is 2MB, MaxAllowed size is 1MB"},
      {"/chunked/" + std::to_string(3 * kMiB), -5, ""},  // negative: no limit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " limit " + std::to_string(c.limit));
    Config config = Make(sized.URL(c.path));
    config.FileName = "pkg.bin";
    config.MaxSizeInMB = c.limit;
    Response r = svc->Download(config);
    if (c.error.empty()) {
      EXPECT_FALSE(r.Error) << r.Error.Text();
      EXPECT_EQ(std::filesystem::file_size(dir.path() + "/pkg.bin"), std::stoul(c.path.substr(c.path.rfind('/') + 1)));
    } else {
      EXPECT_EQ(r.ErrorCode, DownloadSizeTooLarge);
      EXPECT_EQ(r.Error.Text(), c.error);
      // The transfer stops soon after the limit is passed. For limit 1, no more than 2 MiB are
      // read from upstream.
      EXPECT_LE(r.UpstreamBytes, (c.limit + 1) * kMiB);
      EXPECT_TRUE(dir.List().empty());  // nothing of the body stays
    }
    // Removes a successful case's file so that the next failing case can check for an empty
    // folder.
    std::filesystem::remove(dir.path() + "/pkg.bin");
  }
}

TEST(ShortenFileNameTest, LongNamesFitAndStayDistinct) {
  // Names up to 255 bytes are returned unchanged.
  EXPECT_EQ(ShortenFileName("tool.zip"), "tool.zip");
  EXPECT_EQ(ShortenFileName(std::string(255, 'a')), std::string(255, 'a'));
  // Both names exceed 255 bytes and share their first 255. They must still shorten to exactly 255
  // bytes, end in ".gz", and differ from each other.
  const std::string a = std::string(300, 'a') + ".tar.gz", b = std::string(301, 'a') + ".tar.gz";
  for (const auto& name : {a, b}) {
    const std::string s = ShortenFileName(name);
    EXPECT_EQ(s.size(), 255u);
    EXPECT_EQ(s.substr(s.size() - 3), ".gz");
  }
  EXPECT_NE(ShortenFileName(a), ShortenFileName(b));
  // Two-byte characters are never cut in half.
  std::string wide;
  // 200 two-byte UTF-8 characters make 400 bytes. The check looks for a lead byte \xC3 directly
  // followed by '-', which would mean a character had been split.
  for (int i = 0; i < 200; ++i) wide += "\xC3\xA9";
  const std::string s = ShortenFileName(wide);
  EXPECT_LE(s.size(), 255u);
  EXPECT_EQ(s.find("\xC3-"), std::string::npos) << s;
}

// A server-supplied name of 404 bytes is shortened by the same rule that ShortenFileName applies.
TEST_F(DownloaderTest, AServerNameTooLongForTheFileSystemIsShortened) {
  const std::string name = std::string(400, 'r') + ".pdf";
  HttpServer srv([&](const HttpRequest&) {
    return HttpReply::Text(200, "long").Header("Content-Disposition", "attachment; filename=\"" + name + "\"");
  });
  Config c = Make(srv.URL("/x"));
  c.KeepOriginalName = true;
  Response r = svc->Download(c);
  ASSERT_FALSE(r.Error) << r.Error.Text();
  EXPECT_EQ(r.Destination, dir.path() + "/" + ShortenFileName(name));
  EXPECT_EQ(dir.Read(ShortenFileName(name)), "long");
}

// With KeepOriginalName, the name comes from Content-Disposition or the final URL, without query
// or directory parts. Otherwise it is the MD5 of the final URL plus only the last extension, so
// /go gives ".gz", not ".tar.gz". Download writes the chosen name back into c.FileName.
TEST_F(DownloaderTest, FileNames) {
  const std::string base = origin.URL("");
  struct {
    std::string path;
    bool keep;
    std::string want;
  } cases[] = {
      {"/report", true, "report.pdf"},
      {"/report", false, MD5Hex(base + "/report") + ".pdf"},
      {"/files/pkg.zip?token=abc", true, "pkg.zip"},
      {"/files/pkg.zip?token=abc", false, MD5Hex(base + "/files/pkg.zip?token=abc") + ".zip"},
      {"/go", true, "final.tar.gz"},
      {"/go", false, MD5Hex(base + "/files/final.tar.gz") + ".gz"},
      {"/sneaky", true, "evil.sh"},
      {"/dots", true, MD5Hex(base + "/dots")},
  };
  for (const auto& tc : cases) {
    testsupport::TempDir where;
    Config c = Make(base + tc.path);
    // The "sub" folder does not exist beforehand. Listing the parent afterwards shows only "sub",
    // so nothing landed beside it.
    c.DownloadLocation = where.path() + "/sub";  // created on demand
    c.KeepOriginalName = tc.keep;
    Response r = svc->Download(c);
    ASSERT_FALSE(r.Error) << tc.path << ": " << r.Error.Text();
    EXPECT_EQ(c.FileName, tc.want) << tc.path;
    EXPECT_EQ(r.Destination, where.path() + "/sub/" + tc.want) << tc.path;
    EXPECT_EQ(std::filesystem::directory_entry(where.path() + "/sub/" + tc.want).exists(), true) << tc.path;
    EXPECT_EQ(where.List(), std::vector<std::string>{"sub"}) << "nothing written outside the folder";
  }
}

// A 403 without a configured proxy gets its own error code, writes no file, and leaves a TRACE
// line carrying the transaction id.
TEST_F(DownloaderTest, ProxyStatusWithoutConfiguredProxyWritesNothing) {
  Config c = Make(origin.URL("/forbidden"));
  Response r = svc->Download(c);
  EXPECT_EQ(r.ErrorCode, "WithoutProxyRequestExecutionFailed");
  EXPECT_EQ(r.Error.Text(), "proxy failure: status 403");
  EXPECT_TRUE(dir.List().empty());
  EXPECT_TRUE(log->Has("TRACE tx-1 Failed to execute request without Proxy for url : " + origin.URL("/forbidden") +
                       " with Error : proxy failure: status 403"));
}

// With MD5 chosen and no CheckSum given, URL + ".MD5" is fetched once and stored as "checksumfile"
// beside the download. On success, Size, StatusCode and Config stay zero or null.
TEST_F(DownloaderTest, ChecksumFetchedFromServerWhenNotGiven) {
  Config c = Make(origin.URL("/pkg.bin"));
  c.FileName = "pkg.bin";
  c.CheckSumType = checksum::MD5();
  Response r = svc->Download(c);
  ASSERT_FALSE(r.Error) << r.Error.Text();
  EXPECT_EQ(r.Size, 0);
  EXPECT_EQ(r.StatusCode, 0);
  EXPECT_EQ(r.Config, nullptr);
  EXPECT_EQ(origin.CountPath("/pkg.bin.MD5"), 1u);
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"checksumfile", "pkg.bin"}));

  // SHA-256 against a mismatching published digest.
  Config bad = Make(origin.URL("/pkg.bin"));
  bad.FileName = "pkg.bin";
  bad.CheckSumType = checksum::SHA256();
  Response mismatch = svc->Download(bad);
  EXPECT_EQ(mismatch.ErrorCode, "ChecksumValidationFailed");
  EXPECT_EQ(mismatch.Error.Text(), "ErrChecksumInvalid");
  EXPECT_EQ(mismatch.Error.Code(), "ErrChecksumInvalid");
  // Size on a mismatch is 7, the length of "payload".
  EXPECT_EQ(mismatch.Size, 7);

  // A given checksum is used as is; MD5 mismatch has its own text.
  Config given = Make(origin.URL("/pkg.bin"));
  given.FileName = "pkg.bin";
  given.CheckSumType = checksum::MD5();
  given.CheckSum = MD5Hex("something else");
  Response wrong = svc->Download(given);
  EXPECT_EQ(wrong.Error.Text(), "Checksum validation failed");
  // The count stays at 1 from the first download: a given digest causes no new fetch.
  EXPECT_EQ(origin.CountPath("/pkg.bin.MD5"), 1u);
}

// A value-initialised checksum Type is only rejected after the body is saved, so the file stays on
// disk.
TEST_F(DownloaderTest, ZeroChecksumTypeFailsAfterDownload) {
  Config c = Make(origin.URL("/pkg.bin"));
  c.FileName = "pkg.bin";
  c.CheckSumType = checksum::Type{};
  Response r = svc->Download(c);
  EXPECT_EQ(r.ErrorCode, "ChecksumServiceCreationFailed");
  EXPECT_EQ(r.Error.Text(), "ErrUnsupportedChecksumType");
  EXPECT_EQ(dir.Read("pkg.bin"), "payload");
}

TEST_F(DownloaderTest, Mirrors) {
  // A URL on a closed port stands for a mirror that refuses connections.
  const std::string refused = "http://127.0.0.1:" + std::to_string(ClosedPort());
  HttpServer mirror([](const HttpRequest& r) {
    if (r.Path() == "/broken") return HttpReply::Text(500, "oops");
    return HttpReply::Text(200, "from mirror");
  });

  {  // A refuses, B answers: B's file is validated and the config keeps B.
    Config c = Make(origin.URL("/pkg.bin"));
    c.FileName = "m.bin";
    c.CheckSumType = checksum::SHA256();
    c.CheckSum = SHA256Hex("from mirror");
    // Mirrors are tried in order before the caller's URL.
    c.MirrorSites = {{refused + "/a"}, {mirror.URL("/b")}};
    Response r = svc->Download(c);
    ASSERT_FALSE(r.Error) << r.Error.Text();
    EXPECT_FALSE(r.MirrorFailure);
    // On success, Download rewrites c.URL to the mirror that served the file. The mirror also
    // receives the original URL and the checksum settings as headers.
    EXPECT_EQ(c.URL, mirror.URL("/b"));
    EXPECT_EQ(origin.RequestCount(), 0u);
    const auto seen = mirror.Requests().back();
    EXPECT_EQ(seen.Header("Url"), origin.URL("/pkg.bin"));
    EXPECT_EQ(seen.Header("Checksumtype"), "SHA256");
    EXPECT_EQ(seen.Header("Checksumvalue"), SHA256Hex("from mirror"));
  }
  {  // A refuses, B answers 500: the caller's URL is tried once.
    Config c = Make(origin.URL("/pkg.bin"));
    c.FileName = "u.bin";
    c.MirrorSites = {{refused + "/a"}, {mirror.URL("/broken")}};
    Response r = svc->Download(c);
    ASSERT_FALSE(r.Error) << r.Error.Text();
    EXPECT_FALSE(r.MirrorFailure);
    // After every mirror fails, c.URL is back to the caller's URL, which is requested exactly
    // once.
    EXPECT_EQ(c.URL, origin.URL("/pkg.bin"));
    EXPECT_EQ(origin.CountPath("/pkg.bin"), 1u);
    EXPECT_EQ(dir.Read("u.bin"), "payload");
    EXPECT_FALSE(origin.Requests().back().HasHeader("Url"));  // no caller map: no headers
  }
  {  // Every mirror fails to connect: the caller's URL succeeds, with the
     // mirror failure reported and the caller's headers carrying the mirror set-up.
    Config c = Make(origin.URL("/files/pkg.zip"));
    c.KeepOriginalName = true;
    c.Header = std::make_shared<HeaderMap>(HeaderMap{{"x-a", "1"}});
    c.MirrorSites = {{refused + "/a"}, {refused + "/b"}};
    Response r = svc->Download(c);
    ASSERT_FALSE(r.Error) << r.Error.Text();
    EXPECT_TRUE(r.MirrorFailure);
    // The reported mirror error is the one from the last mirror tried, /b.
    EXPECT_EQ(r.MirrorFailureError.Text().rfind("ErrClientOffline : Get \"" + refused + "/b\"", 0), 0u)
        << r.MirrorFailureError.Text();
    EXPECT_EQ(r.Destination, dir.path() + "/pkg.zip");  // not the "." cached by the failures
    EXPECT_EQ(c.Destination(), dir.path() + "/pkg.zip");
    // Without a caller map, no mirror headers reach the origin (see above). With one, the Url
    // header is added to it and sent along with the caller's own headers.
    EXPECT_EQ(origin.Requests().back().Header("Url"), origin.URL("/files/pkg.zip"));
    EXPECT_EQ(origin.Requests().back().Header("X-A"), "1");
  }
}

// The retry count applies at a mirror: 429 is retryable by default, so three requests are allowed
// there and the origin is never contacted.
TEST_F(DownloaderTest, RetryableStatusesRetriedAtAMirror) {
  std::atomic<int> calls{0};
  HttpServer flaky([&](const HttpRequest&) {
    // ++calls yields 1 and 2 for the first two requests, which get 429; the third gets 200.
    return ++calls < 3 ? HttpReply::Text(429, "slow down") : HttpReply::Text(200, "finally");
  });
  Config c = Make(origin.URL("/pkg.bin"));
  c.FileName = "f.bin";
  c.DownloadRetryCount = 3;
  c.DownloadRetryDelay = std::chrono::milliseconds(10);
  c.MirrorSites = {{flaky.URL("/f")}};
  Response r = svc->Download(c);
  ASSERT_FALSE(r.Error) << r.Error.Text();
  EXPECT_EQ(flaky.RequestCount(), 3u);
  EXPECT_EQ(dir.Read("f.bin"), "finally");
  EXPECT_EQ(origin.RequestCount(), 0u);
}

TEST_F(DownloaderTest, TransportFailures) {
  const std::string url = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/x";
  Config refused = Make(url);
  Response r = svc->Download(refused);
  EXPECT_EQ(r.ErrorCode, "RequestExecutionFailed");
  EXPECT_EQ(r.Error.Text(), "ErrClientOffline : Get \"" + url + "\": dial tcp " + url.substr(7, url.size() - 9) +
                                ": connect: connection refused");

  Config file = Make("file:///etc/hostname");
  Response f = svc->Download(file);
  EXPECT_EQ(f.ErrorCode, "RequestCreationFailed");
  EXPECT_EQ(f.Error.Text(), "unsupported protocol scheme \"file\"");
  // Only the log prefix is checked; the error text that follows is left open.
  EXPECT_TRUE(log->Has("Failed to create request for url : file:///etc/hostname with Error : "));

  Config redirected = Make(origin.URL("/to-file"));
  Response rf = svc->Download(redirected);
  EXPECT_EQ(rf.ErrorCode, "RequestCreationFailed");
  // A redirect to file: is reported under the same code as a direct file: URL, with the text
  // prefixed by Get and the redirect target.
  EXPECT_EQ(rf.Error.Text(), "Get \"file:///etc/hostname\": unsupported protocol scheme \"file\"");

  Config cut = Make(origin.URL("/truncated"));
  cut.FileName = "cut.bin";
  Response t = svc->Download(cut);
  EXPECT_EQ(t.ErrorCode, "HandleResponseFailed");
  EXPECT_TRUE(dir.List().empty()) << "no partial or temporary file is left";
  EXPECT_TRUE(log->Has("Failed to copy File : " + dir.path() + "/cut.bin with Error "));
}

// The server presents a self-signed certificate.
TEST_F(DownloaderTest, TlsVerificationAndGzip) {
  HttpServer secure([](const HttpRequest&) { return HttpReply::Text(200, "tls body"); },
                    testsupport::TlsIdentity::SelfSigned());
  webclient::ClientConfig strictConf = QuickClient();
  strictConf.ValidateSSLCertificate = true;
  Config c = Make(secure.URL("/s"));
  c.FileName = "s.bin";
  // A separate downloader built with certificate validation on rejects the certificate with an
  // x509 error.
  Response strict = GetDownloader(strictConf)->Download(c);
  EXPECT_EQ(strict.ErrorCode, "RequestExecutionFailed");
  EXPECT_NE(strict.Error.Text().find("x509"), std::string::npos) << strict.Error.Text();

  Config c2 = Make(secure.URL("/s"));
  c2.FileName = "s.bin";
  Response lax = svc->Download(c2);  // ValidateSSLCertificate false
  ASSERT_FALSE(lax.Error) << lax.Error.Text();
  EXPECT_EQ(dir.Read("s.bin"), "tls body");

  Config z = Make(origin.URL("/zipped"));
  z.FileName = "z.txt";
  // The given digest is of the decoded text, so verification runs over decoded bytes.
  z.CheckSumType = checksum::SHA256();
  z.CheckSum = SHA256Hex("decoded text");
  Response zr = svc->Download(z);
  ASSERT_FALSE(zr.Error) << zr.Error.Text();
  EXPECT_EQ(dir.Read("z.txt"), "decoded text");
}

// Covers one proxy that answers 403 and one proxy port that refuses connections. Either way, the
// direct retry succeeds and logs the proxy error.
TEST_F(DownloaderTest, FailingProxyFallsBackToDirect) {
  for (bool refusing : {false, true}) {
    testsupport::ForwardProxy rejecting(403);
    webclient::ClientConfig conf = QuickClient();
    // The values "u" and "p" reach the rejecting proxy as a Basic Proxy-Authorization header.
    conf.ProxySetting = webclient::ProxySetting{"127.0.0.1", refusing ? ClosedPort() : rejecting.Port(), "u", "p", "http"};
    Config c = Make(origin.URL("/pkg.bin"));
    c.FileName = refusing ? "r.bin" : "p.bin";
    // The origin is shared across loop turns, so the count is compared against a snapshot taken
    // before each turn.
    const size_t before = origin.RequestCount();
    Response r = GetDownloader(conf)->Download(c);
    ASSERT_FALSE(r.Error) << r.Error.Text();
    EXPECT_EQ(dir.Read(c.FileName), "payload");
    EXPECT_EQ(origin.RequestCount(), before + 1);  // only the direct request reached the origin
    EXPECT_TRUE(log->Has("Failed to execute request with Proxy for url : " + origin.URL("/pkg.bin") +
                         " with Error : " + (refusing ? std::string("ErrClientOffline : Get") : "proxy failure: status 403") ))
        << refusing;
    if (!refusing) {
      ASSERT_EQ(rejecting.RequestCount(), 1u);
      EXPECT_EQ(rejecting.Requests()[0].Header("Proxy-Authorization"), "Basic dTpw");
    }
  }
}

// Parameter names match case-insensitively, quotes and backslash escapes are undone, and the
// percent-encoded UTF-8 filename* form wins over filename. Empty, missing or duplicate names, or a
// missing disposition type, give nullopt.
TEST(ContentDispositionTest, Filename) {
  struct {
    const char* value;
    std::optional<std::string> want;
  } cases[] = {
      {"attachment; filename=report.pdf", "report.pdf"},
      {"attachment; filename=\"a b.pdf\"", "a b.pdf"},
      {"inline; FILENAME=\"x\\\"y.txt\"", "x\"y.txt"},
      {"attachment; filename*=UTF-8''na%C3%AFve.txt; filename=plain.txt", "na\xC3\xAFve.txt"},
      {"attachment; filename=\"\"", std::nullopt},
      {"attachment", std::nullopt},
      {"", std::nullopt},
      {"attachment; filename=a; filename=b", std::nullopt},
      {"; filename=x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(http::ContentDispositionFilename(c.value), c.want) << c.value;
}

// Whatever system call fails while a body goes to disk, the attempt reports
// it with its errno and leaves no file under any name, a partial body of a
// resumable download included.
TEST_F(DownloaderTest, AFailingDiskLeavesNoFileUnderAnyName) {
  using Op = testsupport::FaultEnv::Op;
  // op is the call that fails and err the errno it returns. afterBytes sets how much passes before
  // a write fails.
  struct Case {
    std::string name;
    bool resumable;
    Op op;
    int err;
    int64_t afterBytes;
  };
  const std::vector<Case> cases = {
      {"disk full mid-body", false, Op::kWrite, ENOSPC, 4096},
      {"disk full at the first byte", false, Op::kWrite, ENOSPC, 0},
      {"read-only folder", false, Op::kOpenWrite, EACCES, 0},
      {"I/O error writing", false, Op::kWrite, EIO, 50000},
      {"I/O error on the final rename", false, Op::kRename, EIO, 0},
      {"resumable: disk full mid-body", true, Op::kWrite, ENOSPC, 4096},
      {"resumable: I/O error on the final rename", true, Op::kRename, EIO, 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    testsupport::TempDir tmp;
    // Faults are armed only for paths under this case's folder. They are passed as the
    // downloader's second argument.
    auto faults = std::make_shared<testsupport::FaultEnv>();
    faults->Fail(tc.op, tmp.path(), tc.err, tc.afterBytes);
    Config c = Make(origin.URL("/big.bin"));
    // The download goes into a subfolder, while the resume folder is the case folder itself, so
    // any partial file would land there too.
    c.DownloadLocation = tmp.path() + "/attempt";
    if (tc.resumable) c.ResumeFolder = tmp.path();
    Response r = GetDownloader(QuickClient(), faults)->Download(c);
    ASSERT_TRUE(r.Error);
    // The injected errno must survive into the Response error.
    EXPECT_EQ(env::ErrnoOf(r.Error), tc.err) << r.Error.Text();
    EXPECT_EQ(r.ErrorCode, HandleResponseFailed);
    EXPECT_GE(faults->Failures(tc.op), 1);
    // Walks the whole case folder: only directories may remain, whether final files, temporaries
    // or partials.
    for (const auto& e : std::filesystem::recursive_directory_iterator(tmp.path())) {
      EXPECT_TRUE(e.is_directory()) << "left behind: " << e.path();
    }
  }
}

}  // namespace
}  // namespace fenwary::downloader
