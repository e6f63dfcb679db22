// A body copied to its file while it is digested on a second thread: the
// exact bytes in order, the digest of everything the file holds, large
// writes, and what arrived kept when the body stalls or is cut short.
#include "common/downloader/body_copy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/eventually.h"

namespace fenwary::downloader {
namespace {

using namespace std::chrono_literals;

constexpr size_t kNever = std::numeric_limits<size_t>::max();

std::string Content(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1664525u + 1013904223u;
    s[i] = static_cast<char>(seed >> 24);
  }
  return s;
}

std::string Sha256(std::string_view text) {
  return checksum::CalculateText(*checksum::GetService(checksum::SHA256()).value(), text).value();
}

// Delivers a body in pieces of varying size; may stop delivering at
// `holdAt` until released, and fail at `failAt`.
class ScriptedBody final : public webclient::BodyReader {
 public:
  ScriptedBody(std::string body, std::vector<size_t> pieces) : body_(std::move(body)), pieces_(std::move(pieces)) {}

  size_t holdAt = kNever;
  size_t failAt = kNever;

  void Release() {
    std::lock_guard<std::mutex> l(mu_);
    released_ = true;
    cv_.notify_all();
  }

  Result<size_t> Read(char* buf, size_t n) override {
    if (pos_ == holdAt) {
      std::unique_lock<std::mutex> l(mu_);
      cv_.wait(l, [&] { return released_; });
    }
    if (pos_ == failAt) return Error::New("connection reset by peer");
    size_t k = std::min({n, pieces_[next_++ % pieces_.size()], body_.size() - pos_});
    for (size_t stop : {holdAt, failAt}) {
      if (stop > pos_ && stop != kNever) k = std::min(k, stop - pos_);
    }
    std::memcpy(buf, body_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  void Close() override {}

 private:
  const std::string body_;
  const std::vector<size_t> pieces_;
  size_t pos_ = 0, next_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

// The file: what the copy wrote, and the size of each write.
struct Sink {
  std::mutex mu;
  std::string data;
  std::vector<size_t> writes;
  size_t failOnWrite = kNever;  // this write (from 0) fails
  size_t attempts = 0;

  size_t Size() {
    std::lock_guard<std::mutex> l(mu);
    return data.size();
  }
  void Attach(BodyCopy& copy) {
    copy.write = [this](std::string_view bytes) -> Error {
      std::lock_guard<std::mutex> l(mu);
      if (attempts++ == failOnWrite) return Error::New("write pkg: no space left on device");
      writes.push_back(bytes.size());
      data.append(bytes);
      return {};
    };
  }
};

std::string DigestOf(BodyCopy& copy) {
  return copy.hasher ? copy.hasher->Sum().value() : "";
}

using testsupport::Eventually;

TEST(BodyCopyTest, BytesAndDigestWhateverTheSizeAndPieces) {
  const std::vector<size_t> sizes = {0, 1, kBodyBlockBytes - 1, kBodyBlockBytes, kBodyBlockBytes + 1,
                                     3 * kBodyBlockBytes + 12345, 6 * kBodyBlockBytes + 7};
  const std::vector<std::vector<size_t>> deliveries = {{1, 4096, 65536, 300000, 777}, {kBodyBlockBytes * 2}};
  struct Mode {
    const char* name;
    bool keep;
    bool announced;  // the length is known beforehand
  };
  for (const Mode mode : {Mode{"unknown length", false, false}, Mode{"announced length", false, true},
                          Mode{"kept", true, false}}) {
    for (size_t size : sizes) {
      for (const auto& pieces : deliveries) {
        SCOPED_TRACE(std::string(mode.name) + ", " + std::to_string(size) + " bytes in pieces of " +
                     std::to_string(pieces.front()));
        const std::string body = Content(size, static_cast<uint32_t>(size));
        ScriptedBody reader(body, pieces);
        Sink sink;
        BodyCopy copy;
        sink.Attach(copy);
        copy.hasher = std::move(checksum::NewHasher(checksum::SHA256()).value());
        copy.keepReceived = mode.keep;
        copy.expectedBytes = mode.announced ? static_cast<int64_t>(size) : -1;
        ASSERT_FALSE(CopyBody(reader, copy));
        EXPECT_EQ(copy.copied, static_cast<int64_t>(size));
        EXPECT_TRUE(sink.data == body);
        EXPECT_EQ(DigestOf(copy), Sha256(body));
        if (!mode.keep) {
          // Whole blocks but the last.
          for (size_t i = 0; i + 1 < sink.writes.size(); ++i) EXPECT_EQ(sink.writes[i], kBodyBlockBytes) << i;
        }
      }
    }
  }
}

TEST(BodyCopyTest, ContinuedBodyDigestsWhatTheFileHeldFirst) {
  const std::string before = Content(700000, 1), body = Content(2 * kBodyBlockBytes + 5, 2);
  for (int64_t announced : {int64_t{-1}, int64_t{100}}) {
    ScriptedBody reader(body.substr(0, announced < 0 ? body.size() : 100), {65536});
    const std::string sent = announced < 0 ? body : body.substr(0, 100);
    Sink sink;
    BodyCopy copy;
    sink.Attach(copy);
    copy.hasher = std::move(checksum::NewHasher(checksum::SHA256()).value());
    copy.hashFirst = [&](checksum::Hasher& h) { return h.Update(before); };
    copy.expectedBytes = announced;
    ASSERT_FALSE(CopyBody(reader, copy));
    EXPECT_TRUE(sink.data == sent);
    EXPECT_EQ(DigestOf(copy), Sha256(before + sent));

    // A head that cannot be read leaves no digest (the file is read back).
    ScriptedBody again(sent, {65536});
    BodyCopy broken;
    sink.Attach(broken);
    broken.hasher = std::move(checksum::NewHasher(checksum::SHA256()).value());
    broken.hashFirst = [](checksum::Hasher&) { return Error::New("read partial: input/output error"); };
    broken.expectedBytes = announced;
    ASSERT_FALSE(CopyBody(again, broken));
    EXPECT_EQ(broken.hasher, nullptr);
  }
}

// Bytes that arrived before a stall are on disk during the stall when they
// are worth keeping, and a body cut short keeps all it received.
TEST(BodyCopyTest, KeptBytesReachTheFileDuringAStallAndBeforeAFailure) {
  const std::string body = Content(3 * kBodyBlockBytes, 3);
  const size_t hold = kBodyBlockBytes + 300000, fail = 2 * kBodyBlockBytes + 4321;
  ScriptedBody reader(body, {4096, 65536});
  reader.holdAt = hold;
  reader.failAt = fail;
  Sink sink;
  BodyCopy copy;
  sink.Attach(copy);
  copy.hasher = std::move(checksum::NewHasher(checksum::SHA256()).value());
  copy.keepReceived = true;
  Error err;
  std::thread t([&] { err = CopyBody(reader, copy); });
  EXPECT_TRUE(Eventually([&] { return sink.Size() == hold; })) << sink.Size();
  reader.Release();
  t.join();
  EXPECT_NE(err.Text().find("connection reset"), std::string::npos) << err.Text();
  EXPECT_FALSE(copy.writeFailed);
  EXPECT_EQ(copy.copied, static_cast<int64_t>(fail));
  EXPECT_TRUE(sink.data == body.substr(0, fail));
}

TEST(BodyCopyTest, WriteFailureEndsTheCopy) {
  struct Case {
    const char* name;
    bool keep;
    size_t failOnWrite;
  };
  for (const Case& c : {Case{"first block", false, 0}, Case{"third block", false, 2}, Case{"kept, first", true, 0},
                        Case{"kept, during a stall", true, 1}}) {
    SCOPED_TRACE(c.name);
    const std::string body = Content(6 * kBodyBlockBytes, 4);
    ScriptedBody reader(body, {100000});
    if (c.keep) reader.holdAt = kBodyBlockBytes + 1000;  // a stall writes the kept bytes
    Sink sink;
    sink.failOnWrite = c.failOnWrite;
    BodyCopy copy;
    sink.Attach(copy);
    copy.hasher = std::move(checksum::NewHasher(checksum::SHA256()).value());
    copy.keepReceived = c.keep;
    Error err;
    std::thread t([&] { err = CopyBody(reader, copy); });
    if (c.keep) {
      // The failing write has been tried; then the body goes on.
      EXPECT_TRUE(Eventually([&] {
        std::lock_guard<std::mutex> l(sink.mu);
        return sink.attempts > c.failOnWrite;
      }));
      reader.Release();
    }
    t.join();
    EXPECT_NE(err.Text().find("no space left"), std::string::npos) << err.Text();
    EXPECT_TRUE(copy.writeFailed);
    EXPECT_LT(copy.copied, static_cast<int64_t>(body.size()));
  }
}

}  // namespace
}  // namespace fenwary::downloader
