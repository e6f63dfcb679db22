#include "common/downloader/body_copy.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "common/runtime/thread_annotations.h"

namespace fenwary::downloader {
namespace {

// Kept bytes that stopped arriving for this long are written at once.
constexpr std::chrono::milliseconds kIdleFlush{50};

struct Block {
  std::unique_ptr<char[]> data;
  uint64_t seq = 0;     // place in the body, from 1; 0: never used
  size_t filled = 0;    // bytes received
  size_t written = 0;   // bytes written or being written
  size_t hashed = 0;    // bytes digested
  bool sealed = false;  // nothing more comes into it
};

// The receiving thread owns `filled` of its current block (others read it
// under mu_); blocks are reused in a ring once written and digested.
class Pipeline {
 public:
  Pipeline(BodyCopy& copy, bool threaded) : copy_(copy), blocks_(threaded ? kBodyBlocks : 1) {
    if (!threaded) return;
    try {
      digester_ = std::thread([this] { Digest(); });
    } catch (const std::system_error&) {
      // No thread to spare: the receiving thread digests too.
    }
  }

  ~Pipeline() {
    Stop(true);
  }

  Error Run(webclient::BodyReader& body) {
    if (!digester_.joinable()) HashFirst();
    Error err = Receive(body);
    Stop(static_cast<bool>(err));
    return err;
  }

 private:
  void Stop(bool abandon) EXCLUDES(mu_) {
    {
      MutexLock l(mu_);
      done_ = true;
      if (abandon) abandoned_ = true;
    }
    cv_.notify_all();
    if (digester_.joinable()) digester_.join();
  }

  // Wakes the other thread only when it waits: a wake per read would cost
  // more than the digest of the bytes it announces.
  void Wake() REQUIRES(mu_) {
    if (waiting_ > 0) cv_.notify_all();
  }

  // One wait; callers loop on their condition.
  void Wait(MutexLock& l) REQUIRES(mu_) {
    ++waiting_;
    cv_.wait(l.Native());
    --waiting_;
  }

  void HashFirst() {
    if (copy_.hasher && copy_.hashFirst) {
      if (copy_.hashFirst(*copy_.hasher)) copy_.hasher.reset();
    }
  }

  void Feed(const char* p, size_t n) {
    if (copy_.hasher && copy_.hasher->Update(std::string_view(p, n))) copy_.hasher.reset();
  }

  Error WriteFailed(Error err) {
    copy_.writeFailed = true;
    return err;
  }

  // Writes what `b` received and nobody wrote yet; writers take turns, so
  // the file gets the bytes in order. Called and returns with mu_ held.
  Error WriteOut(MutexLock& l, Block& b) REQUIRES(mu_) {
    while (writing_) Wait(l);
    if (writeErr_) return writeErr_;
    const size_t from = b.written, to = b.filled;
    if (from == to) return {};
    writing_ = true;
    b.written = to;
    l.Native().unlock();
    Error err = copy_.write(std::string_view(b.data.get() + from, to - from));
    l.Native().lock();
    writing_ = false;
    if (err) writeErr_ = err;
    Wake();
    return err;
  }

  // The block for body place `seq`, once its previous use is written and
  // the digesting side has moved past it.
  Block& Begin(MutexLock& l, uint64_t seq) REQUIRES(mu_) {
    Block& b = blocks_[(seq - 1) % blocks_.size()];
    while (b.seq != 0 && !(b.seq < digesting_ && b.written == b.filled)) Wait(l);
    if (!b.data) b.data.reset(new char[kBodyBlockBytes]);
    b.seq = seq;
    b.filled = b.written = b.hashed = 0;
    b.sealed = false;
    return b;
  }

  Error Receive(webclient::BodyReader& body) EXCLUDES(mu_) {
    const bool inline_ = !digester_.joinable();
    uint64_t seq = 1;
    Block* b;
    {
      MutexLock l(mu_);
      b = &Begin(l, seq);
    }
    for (;;) {
      auto n = body.Read(b->data.get() + b->filled, kBodyBlockBytes - b->filled);
      if (!n.ok() || n.value() == 0) {
        MutexLock l(mu_);
        if (n.ok() || copy_.keepReceived) {
          if (Error err = WriteOut(l, *b)) return WriteFailed(err);
        }
        b->sealed = true;
        Wake();
        return n.error();
      }
      copy_.copied += static_cast<int64_t>(n.value());
      {
        MutexLock l(mu_);
        b->filled += n.value();
        if (writeErr_) return WriteFailed(writeErr_);  // from a write of kept bytes
        Wake();
      }
      if (inline_) {
        Feed(b->data.get() + b->hashed, b->filled - b->hashed);
        b->hashed = b->filled;
      }
      if (b->filled == kBodyBlockBytes) {
        MutexLock l(mu_);
        if (Error err = WriteOut(l, *b)) return WriteFailed(err);
        b->sealed = true;
        if (inline_) digesting_ = seq + 1;
        Wake();
        b = &Begin(l, ++seq);
      }
    }
  }

  // The digesting thread: every block in body order, as its bytes arrive.
  // Kept bytes that stop arriving are written from here.
  void Digest() EXCLUDES(mu_) {
    HashFirst();
    MutexLock l(mu_);
    for (uint64_t seq = digesting_; !abandoned_;) {
      Block& b = blocks_[(seq - 1) % blocks_.size()];
      if (b.seq == seq && b.hashed < b.filled) {
        const char* p = b.data.get() + b.hashed;
        const size_t n = b.filled - b.hashed;
        l.Unlock();
        Feed(p, n);
        l.Lock();
        b.hashed += n;
        Wake();
        continue;
      }
      if (b.seq == seq && b.sealed) {
        digesting_ = ++seq;
        Wake();
        continue;
      }
      if (done_) return;
      if (!copy_.keepReceived) {
        Wait(l);
        continue;
      }
      const auto until = std::chrono::steady_clock::now() + kIdleFlush;
      bool woken = true;
      ++waiting_;
      while (!abandoned_ && !done_ && !(b.seq == seq && (b.hashed < b.filled || b.sealed))) {
        if (cv_.wait_until(l.Native(), until) == std::cv_status::timeout) {
          woken = abandoned_ || done_ || (b.seq == seq && (b.hashed < b.filled || b.sealed));
          break;
        }
      }
      --waiting_;
      if (!woken && b.seq == seq) WriteOut(l, b);  // an error ends the receiving side
    }
  }

  BodyCopy& copy_;
  std::vector<Block> blocks_;  // contents guarded by mu_ (see the class comment)
  std::thread digester_;
  Mutex mu_;
  std::condition_variable cv_;
  int waiting_ GUARDED_BY(mu_) = 0;       // threads waiting on cv_
  bool writing_ GUARDED_BY(mu_) = false;  // a write is under way
  // The body place being digested: every block before it is done with, and
  // its own block is not reused until the digesting side has moved on (an
  // idle write may still be looking at it).
  uint64_t digesting_ GUARDED_BY(mu_) = 1;
  Error writeErr_ GUARDED_BY(mu_);
  bool done_ GUARDED_BY(mu_) = false;       // the receiving side ended
  bool abandoned_ GUARDED_BY(mu_) = false;  // ended with an error
};

}  // namespace

Error CopyBody(webclient::BodyReader& body, BodyCopy& copy) {
  // A body that fits in one block is digested on the caller's thread: a
  // second thread would cost more than it saves.
  const bool large = copy.expectedBytes < 0 || copy.expectedBytes > static_cast<int64_t>(kBodyBlockBytes);
  const bool threaded = copy.keepReceived || (copy.hasher && large);
  Pipeline pipeline(copy, threaded);
  return pipeline.Run(body);
}

}  // namespace fenwary::downloader
