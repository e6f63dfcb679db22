// Transfers cut short and continued by the next call for the same URL.
#include "common/downloader/resume.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "common/downloader/downloader.h"
#include "tests/support/http_server.h"

namespace fenwary::downloader {
namespace {

using testsupport::HttpReply;
using testsupport::HttpRequest;
using testsupport::HttpServer;

TEST(ContentRangeTest, Table) {
  struct Case {
    std::string text;
    std::optional<std::array<int64_t, 3>> want;
  };
  const std::vector<Case> cases = {
      {"bytes 0-9/10", std::array<int64_t, 3>{0, 9, 10}},
      {"bytes 600-999/1000", std::array<int64_t, 3>{600, 999, 1000}},
      {"bytes 5-9/*", std::array<int64_t, 3>{5, 9, -1}},
      {" bytes 1-1/2 ", std::array<int64_t, 3>{1, 1, 2}},
      {"bytes */1000", std::nullopt},
      {"bytes 9-5/10", std::nullopt},
      {"bytes 0-10/10", std::nullopt},
      {"bytes 0-9", std::nullopt},
      {"items 0-9/10", std::nullopt},
      {"bytes -1-9/10", std::nullopt},
      {"bytes 0-9/1x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = ParseContentRange(c.text);
    ASSERT_EQ(r.has_value(), c.want.has_value()) << c.text;
    if (r) {
      EXPECT_EQ((std::array<int64_t, 3>{r->first, r->last, r->total}), *c.want) << c.text;
    }
  }
  // The whole length a 416 names.
  EXPECT_EQ(ParseUnsatisfiedRange("bytes */1000"), 1000);
  EXPECT_EQ(ParseUnsatisfiedRange(" bytes */7 "), 7);
  for (const char* bad : {"bytes */*", "bytes 0-9/10", "*/10", "bytes */1x", "bytes */", "items */10"}) {
    EXPECT_FALSE(ParseUnsatisfiedRange(bad)) << bad;
  }
}

TEST(ResumeValidatorTest, StrongTagElseDate) {
  webclient::Headers h;
  EXPECT_EQ(ResumeValidator(h), "");
  h.Set("Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(ResumeValidator(h), "Sun, 06 Nov 1994 08:49:37 GMT");
  h.Set("Etag", "W/\"weak\"");  // a weak tag cannot guard a range
  EXPECT_EQ(ResumeValidator(h), "Sun, 06 Nov 1994 08:49:37 GMT");
  h.Set("Etag", "\"v1\"");
  EXPECT_EQ(ResumeValidator(h), "\"v1\"");
}

// A body whose first GET is cut after `cut` bytes (connection reset). How
// later GETs are answered is chosen per test.
class ResumeTest : public ::testing::Test {
 protected:
  enum class Mode { Honour, Ignore, WrongStart, NoValidator };

  HttpReply Serve(const HttpRequest& r) {
    const bool first = gets_.fetch_add(1) == 0;
    HttpReply reply;
    if (mode_ != Mode::NoValidator) reply.headers.emplace_back("ETag", "\"v1\"");
    size_t from = 0;
    const std::string range = r.Header("Range");
    // A range that starts at or past the end: nothing to send.
    if (!range.empty() && r.Header("If-Range") == "\"v1\"" && mode_ == Mode::Honour &&
        std::stoull(range.substr(6)) >= body_.size()) {
      reply.status = 416;
      reply.headers.emplace_back("Content-Range", "bytes */" + std::to_string(body_.size()));
      return reply;
    }
    if (!first && !range.empty() && r.Header("If-Range") == "\"v1\"" &&
        (mode_ == Mode::Honour || mode_ == Mode::WrongStart)) {
      from = std::stoull(range.substr(6));
      if (mode_ == Mode::WrongStart) from -= 1;
      reply.status = 206;
      reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(from) + "-" +
                                                      std::to_string(body_.size() - 1) + "/" +
                                                      std::to_string(body_.size()));
    }
    const size_t stop = first ? cut_ : body_.size();
    reply.contentLength = static_cast<int64_t>(body_.size() - from);
    reply.resetWhenCut = true;
    reply.stream = [this, from, stop](testsupport::BodyWriter& w) {
      w.Write(std::string_view(body_).substr(from, stop - from));
    };
    return reply;
  }

  Config Make() {
    Config c;
    c.URL = srv_.URL("/pkg.bin");
    c.DownloadLocation = dir_.path() + "/attempt";
    c.ResumeFolder = dir_.path();
    c.KeepOriginalName = true;
    c.CheckSumType = checksum::NONE();
    return c;
  }

  std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string body_ = std::string(300000, 'a') + std::string(300000, 'b');
  size_t cut_ = 200000;
  std::atomic<Mode> mode_{Mode::Honour};
  std::atomic<int> gets_{0};
  testsupport::TempDir dir_;
  HttpServer srv_{[this](const HttpRequest& r) { return Serve(r); }};
  ServicePtr svc_ = GetDownloader([] {
    webclient::ClientConfig c;
    c.TimeoutMinute = 1;
    c.DialTimeoutSecond = 5;
    return c;
  }());
};

TEST_F(ResumeTest, CutBodyIsContinuedByTheNextCall) {
  Config first = Make();
  Response r1 = svc_->Download(first);
  ASSERT_TRUE(r1.Error);
  // A reset drops what was still in flight: the partial holds what arrived.
  auto partial = FindPartial(dir_.path(), first.URL);
  ASSERT_TRUE(partial.has_value());
  EXPECT_GT(partial->size, 0);
  EXPECT_LE(partial->size, static_cast<int64_t>(cut_));
  EXPECT_EQ(r1.UpstreamBytes, partial->size);
  EXPECT_EQ(partial->validator, "\"v1\"");

  Config second = Make();
  Response r2 = svc_->Download(second);
  ASSERT_FALSE(r2.Error) << r2.Error.Text();
  EXPECT_EQ(Read(dir_.path() + "/attempt/pkg.bin"), body_);
  EXPECT_EQ(r2.UpstreamBytes, static_cast<int64_t>(body_.size()) - partial->size);
  const auto reqs = srv_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].Header("Range"), "bytes=" + std::to_string(partial->size) + "-");
  EXPECT_EQ(reqs[1].Header("If-Range"), "\"v1\"");
  // Nothing of the partial is left once the file is whole.
  EXPECT_FALSE(std::filesystem::exists(PartialPath(dir_.path(), first.URL)));
  EXPECT_FALSE(std::filesystem::exists(ValidatorPath(dir_.path(), first.URL)));
}

TEST_F(ResumeTest, OtherAnswersStartAgainFromTheFirstByte) {
  struct Case {
    const char* name;
    Mode mode;
    bool askedRange;   // the second request asked for the rest
    bool secondOk;     // the second call ends with the whole file
  };
  const std::vector<Case> cases = {
      {"server ignores the range", Mode::Ignore, true, true},
      {"part that does not continue ours", Mode::WrongStart, true, false},
      {"no validator, nothing kept", Mode::NoValidator, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mode_ = c.mode;
    gets_ = 0;
    Config url = Make();
    DiscardPartial(dir_.path(), url.URL);
    const size_t before = srv_.RequestCount();

    Config first = Make();
    ASSERT_TRUE(svc_->Download(first).Error);
    EXPECT_EQ(FindPartial(dir_.path(), url.URL).has_value(), c.mode != Mode::NoValidator);

    Config second = Make();
    Response r2 = svc_->Download(second);
    EXPECT_EQ(!r2.Error, c.secondOk);
    const auto reqs = srv_.Requests();
    ASSERT_EQ(reqs.size(), before + 2);
    EXPECT_EQ(reqs[before + 1].HasHeader("Range"), c.askedRange);
    if (c.secondOk) {
      EXPECT_EQ(Read(dir_.path() + "/attempt/pkg.bin"), body_);
      EXPECT_EQ(r2.UpstreamBytes, static_cast<int64_t>(body_.size()));
    } else {
      // The wrong part is dropped, so the next call starts afresh.
      EXPECT_FALSE(FindPartial(dir_.path(), url.URL).has_value());
    }
    std::filesystem::remove_all(dir_.path() + "/attempt");
  }
}

// A partial kept with every byte of the body (the transfer ended right
// after its last byte) needs no more transfer: the 416 to its range names
// the kept size as the whole.
TEST_F(ResumeTest, PartialHoldingTheWholeBodyIsVerifiedAndKept) {
  auto sha256 = [](const std::string& text) {
    return checksum::CalculateText(*checksum::GetService(checksum::SHA256()).value(), text).value();
  };
  struct Case {
    const char* name;
    std::string kept;      // the partial's bytes
    std::string expected;  // the digest asked for
    std::string code;      // "" for success
  };
  const std::vector<Case> cases = {
      {"416 names the kept size", body_, sha256(body_), ""},
      {"kept bytes do not match the digest", body_, sha256("other"), std::string(ChecksumValidationFailed)},
      {"416 names another size", body_ + "x", sha256(body_), std::string(HandleResponseFailed)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = Make();
    config.CheckSumType = checksum::SHA256();
    config.CheckSum = c.expected;
    {
      std::ofstream out(PartialPath(dir_.path(), config.URL), std::ios::binary | std::ios::trunc);
      out << c.kept;
    }
    ASSERT_FALSE(SaveValidator(dir_.path(), config.URL, "\"v1\""));
    const size_t before = srv_.RequestCount();

    Response r = svc_->Download(config);
    EXPECT_EQ(r.ErrorCode, c.code) << r.Error.Text();
    EXPECT_EQ(r.UpstreamBytes, 0);
    const auto reqs = srv_.Requests();
    ASSERT_EQ(reqs.size(), before + 1);
    EXPECT_EQ(reqs.back().Header("Range"), "bytes=" + std::to_string(c.kept.size()) + "-");
    if (c.code.empty()) {
      EXPECT_EQ(Read(dir_.path() + "/attempt/pkg.bin"), body_);
    }
    // Kept or refused, nothing is left to continue.
    EXPECT_FALSE(std::filesystem::exists(PartialPath(dir_.path(), config.URL)));
    EXPECT_FALSE(std::filesystem::exists(ValidatorPath(dir_.path(), config.URL)));
    std::filesystem::remove_all(dir_.path() + "/attempt");
  }
}

// The size limit is for the whole file: a remainder that fits does not let
// a file through whose kept bytes take it over.
TEST_F(ResumeTest, KeptBytesCountTowardsTheSizeLimit) {
  body_ = std::string(1200000, 'c');
  gets_ = 1;  // no first transfer to cut
  Config config = Make();
  config.MaxSizeInMB = 0;
  {
    std::ofstream out(PartialPath(dir_.path(), config.URL), std::ios::binary | std::ios::trunc);
    out << body_.substr(0, 900000);
  }
  ASSERT_FALSE(SaveValidator(dir_.path(), config.URL, "\"v1\""));

  Response r = svc_->Download(config);
  EXPECT_EQ(r.ErrorCode, DownloadSizeTooLarge);
  EXPECT_EQ(r.Error.Text(), "download package size is 1MB, MaxAllowed size is 0MB");
  EXPECT_EQ(srv_.Requests().back().Header("Range"), "bytes=900000-");
  EXPECT_FALSE(FindPartial(dir_.path(), config.URL).has_value());
}

TEST_F(ResumeTest, WithoutResumeFolderNothingIsKept) {
  Config first = Make();
  first.ResumeFolder.clear();
  ASSERT_TRUE(svc_->Download(first).Error);
  EXPECT_FALSE(FindPartial(dir_.path(), first.URL).has_value());
  Config second = Make();
  second.ResumeFolder.clear();
  ASSERT_FALSE(svc_->Download(second).Error);
  EXPECT_FALSE(srv_.Requests()[1].HasHeader("Range"));
}

}  // namespace
}  // namespace fenwary::downloader
