// The method's own fetch of files apt has no digest for, against an
// in-test mirror on 127.0.0.1.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/http_server.h"
#include "tools/fenwary-apt-method/method.h"

namespace fenwary::aptmethod {
namespace {

using testsupport::HttpReply;
using testsupport::HttpRequest;
using testsupport::HttpServer;

// Ignores every fetch event except TransferStarted, whose total it keeps. started stays -1 if no
// transfer starts.
class NoEvents : public fetch::FetchEvents {
 public:
  void Line(std::string_view) override {}
  void Waiting(std::string_view, std::chrono::seconds) override {}
  void TransferStarted(int64_t, int64_t total) override { started = total; }
  void Progress(int64_t, int64_t) override {}
  void EndStatus() override {}
  int64_t started = -1;
};

TEST(AptMethodDirectTest, WritesOnlyWhatTheMirrorSendsWith200) {
  const std::string release = "Origin: test\nSuite: bookworm\n";
  // Release answers 304 only to that exact If-Modified-Since value and otherwise 200 with
  // Last-Modified. /moved redirects to it, and any other path gets 404.
  HttpServer mirror([&](const HttpRequest& r) {
    if (r.Path() == "/Release") {
      if (r.Header("If-Modified-Since") == "Sat, 10 Jun 2023 09:00:00 GMT") return HttpReply::Text(304, "");
      return HttpReply::Text(200, release).Header("Last-Modified", "Sun, 11 Jun 2023 09:00:00 GMT");
    }
    if (r.Path() == "/moved") return HttpReply::Redirect("/Release");
    return HttpReply::Text(404, "no such file\n");
  });
  testsupport::TempDir dir;
  const std::string file = dir.path() + "/Release";
  auto fetcher = NewItemFetcher();
  NoEvents events;

  // The request fields are url, filename, lastModified and maximumSize. The redirect is followed,
  // and a maximumSize of 0 sets no limit here.
  DirectResult r = fetcher->Direct({mirror.URL("/moved"), file, "", 0}, events);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.size, static_cast<int64_t>(release.size()));
  EXPECT_EQ(r.sha256, checksum::CalculateText(*checksum::GetService(checksum::SHA256()).value(), release).value());
  EXPECT_EQ(r.lastModified, "Sun, 11 Jun 2023 09:00:00 GMT");
  EXPECT_EQ(events.started, static_cast<int64_t>(release.size()));
  EXPECT_EQ(dir.Read("Release"), release);

  // apt keeps using its copy after a 304 or a failure: it stays as it is.
  std::ofstream(file) << "apt's copy";
  // The matching If-Modified-Since brings a 304.
  r = fetcher->Direct({mirror.URL("/Release"), file, "Sat, 10 Jun 2023 09:00:00 GMT", 0}, events);
  EXPECT_EQ(r.status, 304);
  EXPECT_EQ(dir.Read("Release"), "apt's copy");
  r = fetcher->Direct({mirror.URL("/InRelease"), file, "", 0}, events);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(dir.Read("Release"), "apt's copy");

  // Larger than apt allows: stopped, and nothing half-written is left.
  r = fetcher->Direct({mirror.URL("/Release"), file, "", 10}, events);
  // The 29-byte body exceeds the 10-byte limit. The file is removed even though apt's earlier copy
  // was there.
  EXPECT_TRUE(r.tooBig);
  EXPECT_FALSE(std::filesystem::exists(file));

  mirror.Stop();
  // With the server stopped, the connection fails and is reported as unreachable.
  r = fetcher->Direct({mirror.URL("/Release"), file, "", 0}, events);
  EXPECT_EQ(r.failure, fetch::NetFailure::kUnreachable);
}

}  // namespace
}  // namespace fenwary::aptmethod
