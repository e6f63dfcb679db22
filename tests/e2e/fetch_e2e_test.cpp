// fenwary-fetch end to end: the real client and the real gateway in a
// temporary tree, an in-test upstream on 127.0.0.1.
#include <signal.h>

#include <filesystem>

#include "tests/e2e/e2e_http.h"

namespace fenwary::e2e {
namespace {

// status is empty when the client could not be started or did not exit in time.
struct ClientRun {
  std::optional<int> status;
  std::string err;  // what the client said (standard error)
};

class FetchE2ETest : public GatewayTest {
 protected:
  // The three keys are set after the caller's overrides, so they always win: two retries one
  // second apart keep blacklisting within the tests' waits, and the request limit is raised far
  // above the default 50.
  void Start(nlohmann::ordered_json overrides = nlohmann::ordered_json::object()) {
    overrides.update({{"downloadRetry", 2}, {"downloadRetryDelayInSeconds", 1}, {"maxConcurrentRequests", 100000}});
    WriteConfig(overrides);
    auto& gw = StartGateway();
    // Gateway stderr is printed when it never becomes ready.
    ASSERT_TRUE(WaitReady()) << gw.Stderr();
    // The package server is up once an unknown path answers.
    ASSERT_TRUE(Eventually([&] { return Fetch({"--none", up.URL("/warm-up"), "--timeout", "200ms"}).status == 6; }, 20s));
  }
  std::string Gateway() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string Out(const std::string& name) const { return tree_->root + "/" + name; }

  // The client binary path comes from GW_FETCH_BIN. A default endpoint ID is added only when the
  // caller gave none, so the refused test's blank ID is the only one sent.
  std::vector<std::string> Argv(std::vector<std::string> args) const {
    std::vector<std::string> argv = {GW_FETCH_BIN, "--gateway", Gateway()};
    if (std::find(args.begin(), args.end(), "--endpoint-id") == args.end()) {
      argv.insert(argv.end(), {"--endpoint-id", "e2e-client"});
    }
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  // Runs in the tree root; a failed start is recorded as a non-fatal failure and returns null,
  // which callers check.
  std::unique_ptr<Process> Launch(std::vector<std::string> args) {
    auto p = Process::Start(Argv(std::move(args)), tree_->root);
    EXPECT_TRUE(p.ok()) << p.error().Text();
    return p.ok() ? std::move(p.value()) : nullptr;
  }
  // A failed launch returns an empty ClientRun, so status comparisons then fail rather than crash.
  ClientRun Fetch(std::vector<std::string> args, Millis timeout = 60s) {
    auto p = Launch(std::move(args));
    if (!p) return {};
    ClientRun r;
    r.status = p->WaitExit(timeout);
    r.err = p->Stderr();
    return r;
  }

  // Fetches a package slowly, stops the client part-way as a person would,
  // and runs it again; returns what the second run said.
  std::string CutThenFinish() {
    // 4 MiB at 256 KiB/s takes about 16 s, and 512 KiB of the part file is there after about 2 s,
    // leaving room to cut. The interrupted run must exit 130, that is 128 + SIGINT (2), and keep a
    // part file strictly between empty and complete.
    const std::string content = Content(4 << 20, 4);
    up.Put("/pkgs/big.pkg", content);
    const std::vector<std::string> args = {"--sha256", Sha256(content), up.URL("/pkgs/big.pkg"), "-o",
                                           Out("big.pkg")};
    auto args1 = args;
    args1.insert(args1.end(), {"--limit-rate", "256k"});
    auto slow = Launch(args1);
    if (!slow) return "";
    const std::string part = Out("big.pkg.part");
    EXPECT_TRUE(Eventually(
        [&] { return std::filesystem::exists(part) && std::filesystem::file_size(part) >= (512u << 10); }, 60s))
        << slow->Stderr();
    slow->Signal(SIGINT);
    EXPECT_EQ(slow->WaitExit(20s), 130) << slow->Stderr();
    EXPECT_NE(slow->Stderr().find("fenwary-fetch: interrupted; " + part + " is kept for the next run"), std::string::npos)
        << slow->Stderr();
    const auto kept = std::filesystem::exists(part) ? std::filesystem::file_size(part) : 0;
    EXPECT_GT(kept, 0u);
    EXPECT_LT(kept, content.size());

    const ClientRun rest = Fetch(args);
    EXPECT_EQ(rest.status, 0) << rest.err;
    EXPECT_TRUE(ReadFile(Out("big.pkg")) == content);
    EXPECT_FALSE(std::filesystem::exists(part));
    // One upstream GET across both client runs: the gateway fetched the package once and served
    // both from it.
    EXPECT_EQ(up.Gets("/pkgs/big.pkg"), 1u);
    return rest.err;
  }

  Upstream up;
};

// Hold stalls the upstream after 1 KiB, so the first client is still waiting for the gateway while
// the checks run; 3145728 is 3 << 20.
TEST_F(FetchE2ETest, NewPackageIsWaitedForThenACachedOneComesAtOnce) {
  const std::string content = Content(3 << 20, 1);
  up.Put("/pkgs/tool.pkg", content);
  up.Hold();
  Start();

  auto first = Launch({"--sha256", Sha256(content), up.URL("/pkgs/tool.pkg"), "-o", Out("tool.pkg")});
  ASSERT_TRUE(first);
  ASSERT_TRUE(Eventually([&] { return up.Gets("/pkgs/tool.pkg") == 1; }, 20s));
  ASSERT_TRUE(Eventually([&] { return first->Stderr().find("waiting for the gateway") != std::string::npos; }, 20s));
  EXPECT_FALSE(std::filesystem::exists(Out("tool.pkg")));
  up.Release();
  ASSERT_EQ(first->WaitExit(60s), 0) << first->Stderr();
  EXPECT_EQ(first->Stderr(),
            "waiting for the gateway to download tool.pkg\nsaved " + Out("tool.pkg") + " (3145728 bytes, SHA256 verified)\n");
  EXPECT_TRUE(ReadFile(Out("tool.pkg")) == content);
  EXPECT_FALSE(std::filesystem::exists(Out("tool.pkg.part")));

  // Cached: no wait, the same bytes, no second upstream download.
  const ClientRun again = Fetch({"--sha256", Sha256(content), up.URL("/pkgs/tool.pkg"), "-o", Out("again.pkg")});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.err, "saved " + Out("again.pkg") + " (3145728 bytes, SHA256 verified)\n");
  EXPECT_TRUE(ReadFile(Out("again.pkg")) == content);
  EXPECT_EQ(up.Gets("/pkgs/tool.pkg"), 1u);

  // --quiet: nothing but errors; -o naming a folder writes in it.
  std::filesystem::create_directory(Out("into"));
  // -o names an existing folder, so the file is written under the URL's file name inside it.
  const ClientRun quiet = Fetch({"--quiet", "--sha256", Sha256(content), up.URL("/pkgs/tool.pkg"), "-o", Out("into")});
  ASSERT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.err, "");
  EXPECT_TRUE(ReadFile(Out("into/tool.pkg")) == content);
}

// broken.pkg always answers 500; tampered.pkg serves bytes that do not match the promised digest.
// Both must end with status 2.
TEST_F(FetchE2ETest, BlacklistedMismatchedAndRefusedRequestsEndWithTheirStatus) {
  up.Put("/pkgs/broken.pkg", Content(50000, 2));
  up.Fail("/pkgs/broken.pkg", 500);
  up.Put("/pkgs/tampered.pkg", Content(50000, 3));
  Start();
  const std::string promised = Sha256("the bytes that were promised");

  // Both at once: each takes the gateway's retries to be blacklisted. The
  // second is an upstream whose bytes do not match: the gateway blacklists
  // it.
  auto broken = Launch({"--sha256", promised, up.URL("/pkgs/broken.pkg"), "-o", Out("broken.pkg")});
  auto tampered = Launch({"--sha256", promised, up.URL("/pkgs/tampered.pkg"), "-o", Out("tampered.pkg")});
  ASSERT_TRUE(broken && tampered);
  EXPECT_EQ(broken->WaitExit(60s), 2) << broken->Stderr();
  EXPECT_NE(broken->Stderr().find("fenwary-fetch: the gateway has blacklisted " + up.URL("/pkgs/broken.pkg") +
                                  ": package is black listed"),
            std::string::npos)
      << broken->Stderr();
  EXPECT_EQ(tampered->WaitExit(60s), 2) << tampered->Stderr();
  EXPECT_FALSE(std::filesystem::exists(Out("tampered.pkg")));
  EXPECT_FALSE(std::filesystem::exists(Out("tampered.pkg.part")));

  // A blank endpoint ID is the gateway's to refuse.
  const ClientRun refused = Fetch({"--endpoint-id", " ", "--sha256", promised, up.URL("/pkgs/tampered.pkg"), "-o",
                             Out("refused.pkg")});
  EXPECT_EQ(refused.status, 4) << refused.err;
  EXPECT_NE(refused.err.find("fenwary-fetch: the gateway refused the request: invalid parameter passed in request "
                             "header url: " + up.URL("/pkgs/tampered.pkg") + " endpointID:  hostName: "),
            std::string::npos)
      << refused.err;
}

// The second run must say it resumed at an offset and never report missing ranges.
TEST_F(FetchE2ETest, ACutTransferIsResumedWithARangeByTheNextRun) {
  Start();
  const std::string said = CutThenFinish();
  EXPECT_NE(said.find("resuming " + Out("big.pkg.part") + " at "), std::string::npos) << said;
  EXPECT_EQ(said.find("no ranges offered"), std::string::npos) << said;
}

// With range requests disabled in the gateway's configuration, the second run restarts from byte
// 0.
TEST_F(FetchE2ETest, WithRangesSwitchedOffTheNextRunFetchesTheWholeFileAgain) {
  Start({{"enableRangeRequests", false}});
  const std::string said = CutThenFinish();
  EXPECT_NE(said.find("no ranges offered; fetching big.pkg again from the start"), std::string::npos) << said;
}

// No gateway is started here, so nothing listens on port_; without the fallback flag the client
// exits 7 and never contacts the upstream.
TEST_F(FetchE2ETest, GatewayDownEndsWithStatus7UnlessTheURLMayBeFetchedDirectly) {
  const std::string content = Content(200000, 5);
  up.Put("/pkgs/direct.pkg", content);
  // No gateway on port_.
  const std::vector<std::string> args = {"--sha256", Sha256(content), up.URL("/pkgs/direct.pkg"), "-o",
                                         Out("direct.pkg")};
  const ClientRun down = Fetch(args);
  EXPECT_EQ(down.status, 7) << down.err;
  EXPECT_NE(down.err.find("fenwary-fetch: gateway " + Gateway() + " unreachable: "), std::string::npos) << down.err;
  EXPECT_EQ(up.Gets("/pkgs/direct.pkg"), 0u);

  auto withFallback = args;
  withFallback.push_back("--direct-fallback");
  // With --direct-fallback the client fetches from the upstream itself: exactly one GET.
  const ClientRun direct = Fetch(withFallback);
  ASSERT_EQ(direct.status, 0) << direct.err;
  EXPECT_TRUE(ReadFile(Out("direct.pkg")) == content);
  EXPECT_EQ(up.Gets("/pkgs/direct.pkg"), 1u);

  // Fetched directly, the bytes are still checked.
  auto wrong = withFallback;
  // In the args list, index 1 is the digest and index 4 the output path; a mismatch exits 3 and
  // leaves neither the file nor its part file.
  wrong[1] = Sha256("other bytes");
  wrong[4] = Out("wrong.pkg");
  const ClientRun mismatch = Fetch(wrong);
  EXPECT_EQ(mismatch.status, 3) << mismatch.err;
  EXPECT_FALSE(std::filesystem::exists(Out("wrong.pkg")));
  EXPECT_FALSE(std::filesystem::exists(Out("wrong.pkg.part")));
}

}  // namespace
}  // namespace fenwary::e2e
