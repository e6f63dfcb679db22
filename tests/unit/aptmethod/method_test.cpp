// The apt method's side of the protocol, on message exchanges as apt 2.6
// sends them, with the fetching itself scripted.
#include "tools/fenwary-apt-method/method.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

namespace fenwary::aptmethod {
namespace {

using fetch::ExitStatus;
using fetch::Outcome;

// The SHA256 digest that apt sends as expected in these tests and that the scripted gateway
// returns.
const std::string kSum = "b11f284fc8de212e4ed466837ba364e3c05fc2fec3ac19b9c3ee7b2666584688";

// %20 in EndpointID is decoded to "desk one", the Gateway's trailing slash is dropped, and "90s"
// becomes 90 seconds, as the first gateway test checks.
const std::string kConfig =
    "601 Configuration\n"
    "Config-Item: Acquire::Send-URI-Encoded=1\n"
    "Config-Item: APT::Architecture=amd64\n"
    "Config-Item: Acquire::fenwary::Gateway=http://10.0.0.5:8090/\n"
    "Config-Item: Acquire::fenwary::EndpointID=desk%20one\n"
    "Config-Item: Acquire::fenwary::Timeout=90s\n"
    "\n";

// A package from the pool, as apt asks for it.
std::string AcquirePackage(const std::string& sum = kSum) {
  // Only the SHA256 line becomes the digest the gateway is asked for; the other Expected lines are
  // not passed on.
  return "600 URI Acquire\n"
         "URI: fenwary+http://deb.example.org/debian/pool/main/a/alpha_1.0_all.deb\n"
         "Filename: /var/cache/apt/archives/partial/alpha_1.0_all.deb\n"
         "Expected-SHA512: f2318f43d47e9a931bac5e4c630aa26d3e8898c21e23907387b79eec6a7b6f3a\n"
         "Expected-SHA256: " + sum + "\n"
         "Expected-MD5Sum: 3b6d281e50f7b9ab1d289e7a35169587\n"
         "Expected-Checksum-FileSize: 30734\n"
         "\n";
}
const std::string kPackageURI = "fenwary+http://deb.example.org/debian/pool/main/a/alpha_1.0_all.deb";
const std::string kPackageFile = "/var/cache/apt/archives/partial/alpha_1.0_all.deb";

// Last-Modified and Maximum-Size are carried into the direct request, as the release-file test
// checks.
const std::string kAcquireInRelease =
    "600 URI Acquire\n"
    "URI: fenwary+https://deb.example.org/debian/dists/bookworm/InRelease\n"
    "Filename: /var/lib/apt/lists/partial/deb.example.org_debian_dists_bookworm_InRelease\n"
    "Last-Modified: Sat, 10 Jun 2023 09:00:00 GMT\n"
    "Maximum-Size: 10000000\n"
    "\n";

// Records every request and returns whatever the scripted function gives. A test must set gateway
// or mirror before its items take that path, because calling an empty std::function throws.
class FakeFetcher : public ItemFetcher {
 public:
  Outcome ViaGateway(const fetch::Options& o, fetch::FetchEvents& events) override {
    asked.push_back(o);
    return gateway(events);
  }
  DirectResult Direct(const DirectRequest& r, fetch::FetchEvents& events) override {
    direct.push_back(r);
    return mirror(events);
  }

  std::function<Outcome(fetch::FetchEvents&)> gateway;
  std::function<DirectResult(fetch::FetchEvents&)> mirror;
  std::vector<fetch::Options> asked;
  std::vector<DirectRequest> direct;
};

// Makes an upper-case digest; o.checksum still equals the lower-case kSum, so the method
// lowercases the digest apt sends.
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

Outcome Done(int64_t size, std::string digest) {
  Outcome o(ExitStatus::kDone, "");
  o.size = size;
  o.digest = std::move(digest);
  return o;
}

class AptMethodTest : public ::testing::Test {
 protected:
  // What the method answers to `input`, after its capabilities.
  std::string Answer(const std::string& input) {
    // These defaults apply when the configuration gives no endpoint ID, as the Fallback=None test
    // shows with machine-id.
    MethodConfig defaults;
    defaults.endpointId = "machine-id";
    defaults.hostName = "desk";
    std::istringstream in(input);
    std::ostringstream out;
    AptMethod method(fetcher, defaults, out);
    // Run returns 0 even when items fail; failures are reported to apt as messages instead.
    EXPECT_EQ(method.Run(in), 0);
    std::string text = out.str();
    const std::string caps =
        "100 Capabilities\nVersion: 1.0\nSend-Config: true\nSend-URI-Encoded: true\n\n";
    EXPECT_EQ(text.substr(0, caps.size()), caps);
    // std::min keeps substr from throwing when the output is shorter than the capabilities block.
    return text.substr(std::min(caps.size(), text.size()));
  }

  FakeFetcher fetcher;
};

TEST_F(AptMethodTest, APackageComesThroughTheGatewayWithProgressAndItsDigest) {
  // A Waiting call repeated with the same seconds value produces no new status. 75 s is written as
  // "1 min 15 s", and the second TransferStarted adds no second URI Start.
  fetcher.gateway = [](fetch::FetchEvents& ev) {
    ev.Waiting("alpha_1.0_all.deb", std::chrono::seconds(0));
    ev.Waiting("alpha_1.0_all.deb", std::chrono::seconds(0));  // same second: said once
    ev.Waiting("alpha_1.0_all.deb", std::chrono::seconds(75));
    ev.TransferStarted(0, 30734);
    ev.TransferStarted(0, 30734);  // a restarted transfer is the same item
    return Done(30734, kSum);
  };
  // The done message carries the SHA256 hash and reports the size as Checksum-FileSize-Hash.
  EXPECT_EQ(Answer(kConfig + AcquirePackage(Upper(kSum))),
            "102 Status\nURI: " + kPackageURI + "\nMessage: Waiting for the gateway to download alpha_1.0_all.deb (0 s)\n\n"
            "102 Status\nURI: " + kPackageURI + "\nMessage: Waiting for the gateway to download alpha_1.0_all.deb (1 min 15 s)\n\n"
            "200 URI Start\nURI: " + kPackageURI + "\nSize: 30734\n\n"
            "201 URI Done\nURI: " + kPackageURI + "\nFilename: " + kPackageFile +
            "\nSize: 30734\nSHA256-Hash: " + kSum + "\nChecksum-FileSize-Hash: 30734\n\n");

  ASSERT_EQ(fetcher.asked.size(), 1u);
  const fetch::Options& o = fetcher.asked[0];
  EXPECT_EQ(o.gateway, "http://10.0.0.5:8090");
  // The fenwary+ prefix is removed from the URL sent to the gateway.
  EXPECT_EQ(o.url, "http://deb.example.org/debian/pool/main/a/alpha_1.0_all.deb");
  EXPECT_EQ(o.output, kPackageFile);
  EXPECT_EQ(o.partFile, kPackageFile);  // apt watches this file grow
  EXPECT_EQ(o.type, checksum::SHA256());
  EXPECT_EQ(o.checksum, kSum);
  EXPECT_EQ(o.endpointId, "desk one");
  EXPECT_EQ(o.hostName, "desk");
  EXPECT_EQ(o.timeout, std::chrono::seconds(90));
  EXPECT_TRUE(o.directFallback && o.fallbackOnServerError && o.fallbackOnBlacklisted);
  EXPECT_TRUE(fetcher.direct.empty());
}

TEST_F(AptMethodTest, GatewayOutcomesBecomeAptFailures) {
  // Builds an Outcome with the given status, message, HTTP status, size and digest.
  auto with = [](ExitStatus s, std::string message, int http = 0, int64_t size = 0, std::string digest = "") {
    Outcome o(s, std::move(message));
    o.httpStatus = http;
    o.size = size;
    o.digest = std::move(digest);
    return o;
  };
  const std::string head = "400 URI Failure\nURI: " + kPackageURI + "\n";
  struct {
    const char* name;
    Outcome outcome;
    std::string want;
  } cases[] = {
      {"blacklisted, without the command-line hint",
       with(ExitStatus::kBlacklisted,
            "the gateway has blacklisted U: package is black listed (--force asks it to try again)", 422),
       "Message: the gateway has blacklisted U: package is black listed\nFailReason: HttpError422\n"},
      {"refused", with(ExitStatus::kRefused, "the gateway refused the request: bad header", 412),
       "Message: the gateway refused the request: bad header\nFailReason: HttpError412\n"},
      {"gateway failure is retried by apt", with(ExitStatus::kGatewayError, "the gateway failed: disk full", 500),
       "Message: the gateway failed: disk full\nFailReason: HttpError500\nTransient-Failure: true\n"},
      {"gateway failure without an answer", with(ExitStatus::kGatewayError, "the gateway redirected without a location"),
       "Message: the gateway redirected without a location\n"},
      {"time-out", with(ExitStatus::kTimedOut, "timed out after 1 h 00 min waiting for the gateway"),
       "Message: timed out after 1 h 00 min waiting for the gateway\nFailReason: Timeout\n"},
      {"unreachable", with(ExitStatus::kUnreachable, "gateway http://10.0.0.5:8090 unreachable: refused"),
       "Message: gateway http://10.0.0.5:8090 unreachable: refused\nFailReason: ConnectionRefused\n"},
      {"hash mismatch names what came",
       with(ExitStatus::kChecksumMismatch, "checksum mismatch for alpha_1.0_all.deb", 0, 4000, "5a0e"),
       "Message: checksum mismatch for alpha_1.0_all.deb\nFailReason: HashSumMismatch\nSHA256-Hash: 5a0e\n"
       "Checksum-FileSize-Hash: 4000\n"},
      {"a message from the network stays one field",
       with(ExitStatus::kFailed, "cut off\n201 URI Done\nFilename: /etc/passwd"),
       "Message: cut off 201 URI Done Filename: /etc/passwd\n"},
  };
  // The expected results follow these mappings. The parenthesised --force hint is cut, and an HTTP
  // status becomes HttpErrorNNN. Only a gateway error with a status adds Transient-Failure, and a
  // checksum mismatch reports the digest and size that came. Newlines in a message become spaces.
  for (const auto& c : cases) {
    // The lambda captures c by reference, which works because Answer calls it before the loop
    // moves on.
    fetcher.gateway = [&](fetch::FetchEvents&) { return c.outcome; };
    EXPECT_EQ(Answer(kConfig + AcquirePackage()), head + c.want + "\n") << c.name;
  }
}

TEST_F(AptMethodTest, ReleaseFilesComeFromTheMirrorItself) {
  const std::string uri = "fenwary+https://deb.example.org/debian/dists/bookworm/InRelease";
  const std::string file = "/var/lib/apt/lists/partial/deb.example.org_debian_dists_bookworm_InRelease";
  struct {
    const char* name;
    DirectResult result;
    std::string want;
  } cases[] = {
      {"fetched", {200, fetch::NetFailure::kNone, "", false, 5, "ab12", "Sun, 11 Jun 2023 09:00:00 GMT"},
       "200 URI Start\nURI: " + uri + "\nSize: 5\n\n201 URI Done\nURI: " + uri + "\nFilename: " + file +
           "\nSize: 5\nLast-Modified: Sun, 11 Jun 2023 09:00:00 GMT\nSHA256-Hash: ab12\nChecksum-FileSize-Hash: 5\n\n"},
      {"not modified", {304, fetch::NetFailure::kNone, "", false, 0, "", ""},
       "201 URI Done\nURI: " + uri + "\nFilename: " + file +
           "\nLast-Modified: Sat, 10 Jun 2023 09:00:00 GMT\nIMS-Hit: true\n\n"},
      {"absent: apt then asks for Release", {404, fetch::NetFailure::kNone, "", false, 0, "", ""},
       "400 URI Failure\nURI: " + uri + "\nMessage: https://deb.example.org/debian/dists/bookworm/InRelease answered "
       "HTTP 404\nFailReason: HttpError404\n\n"},
      {"too big", {200, fetch::NetFailure::kNone, "", true, 0, "", ""},
       "400 URI Failure\nURI: " + uri + "\nMessage: https://deb.example.org/debian/dists/bookworm/InRelease is larger "
       "than the 10000000 bytes apt allows\nFailReason: MaximumSizeExceeded\n\n"},
      {"mirror down", {0, fetch::NetFailure::kUnreachable, "Couldn't connect to server", false, 0, "", ""},
       "400 URI Failure\nURI: " + uri + "\nMessage: cannot reach https://deb.example.org/debian/dists/bookworm/InRelease: "
       "Couldn't connect to server\nFailReason: ConnectionRefused\n\n"},
  };
  for (const auto& c : cases) {
    fetcher.mirror = [&](fetch::FetchEvents& ev) {
      // The mirror reports a transfer only for a full 200, so only the fetched case expects URI
      // Start.
      if (c.result.status == 200 && !c.result.tooBig) ev.TransferStarted(0, c.result.size);
      return c.result;
    };
    // A 304 gives URI Done with the request's Last-Modified and IMS-Hit instead of a size.
    EXPECT_EQ(Answer(kConfig + kAcquireInRelease), c.want) << c.name;
  }
  // Every case sends the same request, so the first one stands for all of them.
  ASSERT_FALSE(fetcher.direct.empty());
  EXPECT_EQ(fetcher.direct[0].url, "https://deb.example.org/debian/dists/bookworm/InRelease");
  EXPECT_EQ(fetcher.direct[0].filename, file);
  EXPECT_EQ(fetcher.direct[0].lastModified, "Sat, 10 Jun 2023 09:00:00 GMT");
  EXPECT_EQ(fetcher.direct[0].maximumSize, 10000000);
  EXPECT_TRUE(fetcher.asked.empty());
}

TEST_F(AptMethodTest, BadConfigurationOrURIsFailEachItemWithTheReason) {
  // Wraps Config-Item lines in a Configuration message that ends with a blank line.
  auto configured = [](const std::string& items) { return "601 Configuration\n" + items + "\n"; };
  const std::string gateway = "Config-Item: Acquire::fenwary::Gateway=http://10.0.0.5:8090\n";
  struct {
    const char* name;
    std::string input;
    std::string message;
  } cases[] = {
      {"no configuration", AcquirePackage(),
       "Acquire::fenwary::Gateway is not set; add Acquire::fenwary::Gateway \"http://HOST:PORT\"; to apt's configuration"},
      {"no gateway", configured("Config-Item: Acquire::fenwary::Fallback=none\n") + AcquirePackage(),
       "Acquire::fenwary::Gateway is not set; add Acquire::fenwary::Gateway \"http://HOST:PORT\"; to apt's configuration"},
      {"bad gateway", configured("Config-Item: acquire::FENWARY::gateway=ftp://10.0.0.5\n") + AcquirePackage(),
       "acquire::FENWARY::gateway: the gateway address must be http://HOST:PORT, got \"ftp://10.0.0.5\""},
      {"bad fallback", configured(gateway + "Config-Item: Acquire::fenwary::Fallback=sometimes\n") + AcquirePackage(),
       "Acquire::fenwary::Fallback must be \"direct\" or \"none\", got \"sometimes\""},
      {"bad digest", configured(gateway) + AcquirePackage("xyz"),
       "Expected-SHA256: the SHA256 digest must be hexadecimal, got \"xyz\""},
      {"other scheme", configured(gateway) + "600 URI Acquire\nURI: http://deb.example.org/x.deb\nFilename: /tmp/x\n\n",
       "unsupported URI \"http://deb.example.org/x.deb\": expected fenwary+http:// or fenwary+https://"},
  };
  // Each bad case must produce a failure as the first message and reach neither fetcher.
  for (const auto& c : cases) {
    const std::string out = Answer(c.input);
    EXPECT_NE(out.find("\nMessage: " + c.message + "\n"), std::string::npos) << c.name << "\n" << out;
    EXPECT_EQ(out.rfind("400 URI Failure\n", 0), 0u) << c.name;
  }
  EXPECT_TRUE(fetcher.asked.empty());
  EXPECT_TRUE(fetcher.direct.empty());
}

TEST_F(AptMethodTest, FallbackNoneKeepsEveryItemOnTheGateway) {
  fetcher.gateway = [](fetch::FetchEvents&) { return Done(1, kSum); };
  Answer("601 Configuration\nConfig-Item: Acquire::fenwary::Gateway=10.0.0.5:8090\n"
         "Config-Item: Acquire::fenwary::Fallback=None\n\n" + AcquirePackage() + AcquirePackage());
  ASSERT_EQ(fetcher.asked.size(), 2u);  // items keep coming after the first
  for (const auto& o : fetcher.asked) {
    EXPECT_EQ(o.gateway, "http://10.0.0.5:8090");
    EXPECT_FALSE(o.directFallback);
    EXPECT_EQ(o.endpointId, "machine-id");
    EXPECT_EQ(o.timeout, std::chrono::hours(1));
  }
}

}  // namespace
}  // namespace fenwary::aptmethod
