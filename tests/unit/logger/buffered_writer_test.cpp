// The buffered writer in front of the agent core's logger socket: whole
// lines, in order, flushed on its own and at stop.
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <map>

#include "common/logger/writers.h"
#include "common/namedpipes/namedpipes.h"
#include "tests/unit/logger/test_support.h"

namespace fenwary::logger {
namespace {

using testing::Eventually;
using testing::RecordingWriter;

// A connected pair of unix stream sockets: the writing end as the logger's
// socket connection, and a reader that collects everything it receives.
class SocketPair {
 public:
  SocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    // A small receive buffer makes partial sends likely.
    int small = 4096;
    ::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    conn_ = std::make_shared<namedpipes::Conn>(fds[0]);
    reader_ = std::make_shared<namedpipes::Conn>(fds[1]);
    thread_ = std::thread([this] {
      char buf[65536];
      for (;;) {
        auto n = reader_->Read(buf, sizeof buf);
        if (!n.ok() || n.value() == 0) return;
        std::lock_guard<std::mutex> l(mu_);
        got_.append(buf, n.value());
      }
    });
  }
  ~SocketPair() {
    conn_->Close();
    if (thread_.joinable()) thread_.join();
  }
  const namedpipes::ConnPtr& conn() const { return conn_; }
  std::string got() {
    std::lock_guard<std::mutex> l(mu_);
    return got_;
  }
  // Closes the writing end and waits for the reader to see the end.
  std::string drain() {
    conn_->CloseWrite();
    thread_.join();
    return got();
  }

 private:
  namedpipes::ConnPtr conn_, reader_;
  std::thread thread_;
  std::mutex mu_;
  std::string got_;  // guarded by mu_
};

// "<writer> <seq> <filler>\n", about `size` bytes; the filler is the
// writer's own letter so a foreign byte inside a line shows.
std::string MakeLine(int writer, int seq, size_t size) {
  std::string line = std::to_string(writer) + " " + std::to_string(seq) + " ";
  line.append(size - line.size() - 1, static_cast<char>('a' + writer));
  line += '\n';
  return line;
}

TEST(BufferedWriterTest, ConcurrentLongLinesArriveWholeAndInOrder) {
  constexpr int kWriters = 16;
  constexpr int kLines = 12;
  constexpr size_t kSize = 60 * 1024;
  SocketPair sock;
  {
    // Room for every line: none is dropped.
    BufferedWriter::Options o;
    o.maxBuffered = 64 << 20;
    auto w = std::make_shared<BufferedWriter>(sock.conn(), o);
    std::vector<std::thread> ts;
    for (int i = 0; i < kWriters; ++i) {
      ts.emplace_back([&, i] {
        for (int s = 0; s < kLines; ++s) ASSERT_FALSE(w->Write(MakeLine(i, s, kSize)));
      });
    }
    for (auto& t : ts) t.join();
    ASSERT_FALSE(w->Close());  // everything written goes out at the stop
  }
  const auto lines = testing::Lines(sock.drain());
  ASSERT_EQ(lines.size(), static_cast<size_t>(kWriters * kLines));
  std::map<int, int> next;
  for (const auto& line : lines) {
    int writer = -1, seq = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "%d %d ", &writer, &seq), 2) << line.substr(0, 40);
    ASSERT_EQ(line, MakeLine(writer, seq, kSize)) << "line of writer " << writer << " damaged";
    EXPECT_EQ(seq, next[writer]++) << "writer " << writer << " out of order";
  }
}

TEST(BufferedWriterTest, SendsOnItsOwnWithoutFlushOrClose) {
  SocketPair sock;
  BufferedWriter w(sock.conn());
  ASSERT_FALSE(w.Write("one short line\n"));
  EXPECT_TRUE(Eventually([&] { return sock.got() == "one short line\n"; }));
}

TEST(BufferedWriterTest, FlushWaitsForEarlierWritesAndCloseLetsLaterOnesThrough) {
  auto rec = std::make_shared<RecordingWriter>();
  // A long linger: only Flush can make the bytes leave now.
  BufferedWriter w(rec, {std::chrono::seconds(60), 1 << 20, 8 << 20});
  ASSERT_FALSE(w.Write("a\n"));
  ASSERT_FALSE(w.Write("b\n"));
  ASSERT_FALSE(w.Flush());
  EXPECT_EQ(rec->writes(), std::vector<std::string>{"a\nb\n"});
  ASSERT_FALSE(w.Close());
  ASSERT_FALSE(w.Write("c\n"));
  EXPECT_EQ(rec->writes(), (std::vector<std::string>{"a\nb\n", "c\n"}));
  EXPECT_EQ(rec->closes(), 0);  // the inner writer is not ours to close
}

// An inner writer that takes nothing until opened, as a peer that stopped
// reading: a write waits in it.
class GateWriter final : public Writer {
 public:
  fenwary::Error Write(std::string_view bytes) override {
    std::unique_lock<std::mutex> l(mu_);
    ++waiting_;
    opened_.wait(l, [&] { return open_; });
    --waiting_;
    got_.append(bytes);
    return {};
  }
  fenwary::Error Close() override { return {}; }
  void Open() {
    std::lock_guard<std::mutex> l(mu_);
    open_ = true;
    opened_.notify_all();
  }
  bool Waiting() {
    std::lock_guard<std::mutex> l(mu_);
    return waiting_ > 0;
  }
  std::string got() {
    std::lock_guard<std::mutex> l(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable opened_;
  bool open_ = false;       // guarded by mu_
  int waiting_ = 0;         // guarded by mu_
  std::string got_;         // guarded by mu_
};

TEST(BufferedWriterTest, StalledSinkCostsLinesNotTimeAndTheirNumberFollows) {
  auto gate = std::make_shared<GateWriter>();
  std::atomic<uint64_t> reported{0};
  BufferedWriter::Options o{std::chrono::microseconds(100), 16, 64, std::chrono::milliseconds(50)};
  o.onDropped = [&](uint64_t n) {
    reported += n;
    (void)gate->Write("dropped " + std::to_string(n) + "\n");  // as the logger's notice does
  };
  BufferedWriter w(gate, o);
  ASSERT_FALSE(w.Write("first\n"));
  ASSERT_TRUE(Eventually([&] { return gate->Waiting(); }));  // the sending thread is stuck on it
  // Flush gives up on the stuck sink, and at once the second time.
  const bool flushFailed = static_cast<bool>(w.Flush());
  const auto before = std::chrono::steady_clock::now();
  const bool secondFailed = static_cast<bool>(w.Flush());
  const auto second = std::chrono::steady_clock::now() - before;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i) (void)w.Write("line " + std::to_string(i) + "\n");
    done = true;
  });
  const bool finished = Eventually([&] { return done.load(); });
  gate->Open();
  writer.join();
  EXPECT_TRUE(flushFailed);
  EXPECT_TRUE(secondFailed);
  EXPECT_LT(second, std::chrono::milliseconds(40));
  ASSERT_TRUE(finished) << "a write waited for the stuck sink";
  ASSERT_TRUE(Eventually([&] { return reported.load() != 0; }));
  ASSERT_FALSE(w.Flush());
  ASSERT_FALSE(w.Close());
  // Whole lines only: those kept plus those counted make all of them, and
  // one notice gives the count.
  size_t kept = 0, notices = 0;
  for (const auto& line : testing::Lines(gate->got())) {
    if (line.rfind("line ", 0) == 0) {
      ++kept;
    } else if (line != "first\n") {
      ++notices;
      EXPECT_EQ(line, "dropped " + std::to_string(reported.load()) + "\n");
    }
  }
  EXPECT_EQ(notices, 1u);
  EXPECT_EQ(kept + reported.load(), 200u);
}

TEST(BufferedWriterTest, LinesTheSinkNoLongerTakesGoToTheFallback) {
  SocketPair sock;
  auto file = std::make_shared<RecordingWriter>();
  BufferedWriter::Options o;
  o.fallback = file;
  BufferedWriter w(sock.conn(), o);
  ASSERT_FALSE(w.Write("sent\n"));
  ASSERT_FALSE(w.Flush());
  (void)sock.conn()->Close();  // the peer is gone
  ASSERT_FALSE(w.Write("kept 1\n"));
  ASSERT_FALSE(w.Flush());
  ASSERT_FALSE(w.Close());
  ASSERT_FALSE(w.Write("kept 2\n"));  // passes straight through after Close
  EXPECT_EQ(sock.got(), "sent\n");
  EXPECT_EQ(file->writes(), (std::vector<std::string>{"kept 1\n", "kept 2\n"}));
}

class LoggerSyncTest : public testing::LoggerTest {};

TEST_F(LoggerSyncTest, SyncSendsWhatTheBufferedTextWriterHolds) {
  Config c;
  c.Name = "buffered-sync";
  c.Destination = DISCARD_DEST();
  auto log = Create(c).value();
  auto rec = std::make_shared<RecordingWriter>();
  auto buffered = std::make_shared<BufferedWriter>(
      rec, BufferedWriter::Options{std::chrono::seconds(60), 1 << 20, 8 << 20});
  log->SetWriter(buffered);
  log->Info("GATEWAY-PLUGIN", "kept %d", 1);
  EXPECT_TRUE(rec->writes().empty());
  ASSERT_FALSE(log->Sync());
  ASSERT_EQ(rec->writes().size(), 1u);
  EXPECT_NE(rec->writes()[0].find("INFO   kept 1\n"), std::string::npos);
}

}  // namespace
}  // namespace fenwary::logger
