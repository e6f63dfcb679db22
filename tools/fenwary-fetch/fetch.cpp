/*
 * Runs one fetch as a Fetcher. Run first calls ViaGateway, which sends the package URL and
 * checksum to "/download/" and, while the gateway answers 404 or 429, polls again after jittered
 * Backoff delays. On a redirect it hands the target to Transfer, which streams the file into the
 * part file through TransferOnce. TransferOnce hashes any bytes already in the part file, asks for
 * the rest with a Range header, and renames the part file to the output once the digest matches. A
 * failed resume yields kRestart, and Transfer tries once more from an empty file. When the gateway
 * cannot serve and the options allow it, Run repeats the transfer straight from the URL, and every
 * request shares one HttpSession.
 */
#include "tools/fenwary-fetch/fetch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "common/runtime/paths.h"
#include "tools/fenwary-fetch/http_get.h"

namespace fenwary::fetch {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A gateway that was reached once may drop out briefly (a reload restarts
// its server); this many failed polls in a row end the wait.
constexpr int kMaxFailedPollsInARow = 5;
// A redirect to a file that is gone again (purged in between) sends us back
// to polling at most this often.
constexpr int kMaxFileGone = 3;
// Buffer size, 1 MiB, for rehashing the bytes of an existing part file before a resume.
constexpr size_t kReadBlock = 1 << 20;

std::string Errno(int e) { return std::strerror(e); }

// Control characters from the network never reach the terminal as such.
std::string Printable(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      char buf[8];
      // Each byte below 0x20 and DEL becomes a four-character escape, so a newline becomes \x0a;
      // bytes from 0x80 up pass unchanged, so UTF-8 text is printed as is.
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The gateway's JSON "message", or the start of whatever body came.
std::string GatewayMessage(const HttpReply& r) {
  // Parsing with exceptions off yields a discarded value for a body that is not JSON; that value
  // fails is_object, so the raw body is used instead.
  auto j = nlohmann::json::parse(r.body, nullptr, false);
  if (j.is_object() && j.contains("message") && j["message"].is_string()) {
    return Printable(j["message"].get<std::string>());
  }
  // Raw text is capped at 200 bytes and stripped of trailing newlines and spaces; if nothing is
  // left, the status is shown, e.g. "HTTP 502".
  std::string text = r.body.substr(0, 200);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text.empty() ? "HTTP " + std::to_string(r.status) : Printable(text);
}

// Last segment of the URL's path: what the person asked for.
std::string DisplayName(const std::string& url) {
  // Drops the query or fragment and, for a URL with a scheme, the scheme and host as well, so only
  // the path from its first slash goes to paths::Base; with no slash after the host, the path is
  // empty.
  std::string path = url.substr(0, url.find_first_of("?#"));
  const size_t scheme = path.find("://");
  if (scheme != std::string::npos) {
    const size_t slash = path.find('/', scheme + 3);
    path = slash == std::string::npos ? "" : path.substr(slash);
  }
  const std::string base = paths::Base(path);
  return base.empty() || base == "/" || base == "." ? url : base;
}

// "bytes START-END/TOTAL" -> START and TOTAL (0 when "*").
bool ParseContentRange(const std::string& v, int64_t* start, int64_t* total) {
  long long s = 0, e = 0;
  char rest[32] = {0};
  if (std::sscanf(v.c_str(), "bytes %lld-%lld/%31s", &s, &e, rest) != 3) return false;
  *start = s;
  *total = rest[0] == '*' ? 0 : std::atoll(rest);
  return true;
}

int64_t ContentLength(const HeaderMap& h) {
  // A missing header counts as 0, which callers treat as an unknown total; atoll also gives 0 for
  // text that is not a number.
  return h.Has("Content-Length") ? std::atoll(h.Get("Content-Length").c_str()) : 0;
}

// Owns one file descriptor and closes it on destruction; a negative value means there is none to
// close.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Leaves -1 behind, so the destructor does not close a descriptor the caller now owns.
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Loops because write may take only part of the data; a call cut short by a signal (EINTR) is
// retried, and any other error ends the loop with the errno text.
Error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::New(Errno(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Built and run once per Fetch call; it holds one fetch's options, event sink, part-file path and
// HTTP session.
class Fetcher {
 public:
  // The part file defaults to the output path with ".part" appended, e.g. "pkg.tar.gz" gives
  // "pkg.tar.gz.part"; name_ is used only in messages.
  Fetcher(const Options& o, FetchEvents& fb, const std::atomic<bool>* interrupted)
      : o_(o),
        fb_(fb),
        interrupted_(interrupted),
        part_(o.partFile.empty() ? o.output + ".part" : o.partFile),
        name_(DisplayName(o.url)) {}

  Outcome Run() {
    bool mayFallBack = false;
    Outcome out = ViaGateway(&mayFallBack);
    // Falls back only when ViaGateway marked the failure as one a direct fetch may get past and
    // the option allows it. The direct Transfer always returns a final outcome, because kGone is
    // produced only via the gateway and Transfer turns a second kRestart into kFailed.
    if (!mayFallBack || !o_.directFallback) return out;
    fb_.Line(out.message + "; fetching " + o_.url + " directly");
    return Transfer(o_.url, false).outcome;
  }

 private:
  // kFinal carries an outcome; kGone means the gateway's file answered 404 before any body;
  // kRestart asks Transfer to delete the part file and start again from byte 0.
  enum class Step { kFinal, kGone, kRestart };
  struct Result {
    Step step = Step::kFinal;
    Outcome outcome;
  };
  static Result Final(ExitStatus s, std::string message) { return {Step::kFinal, {s, std::move(message)}}; }

  bool Interrupted() const { return interrupted_ != nullptr && interrupted_->load(); }
  Outcome InterruptedOutcome() const {
    // The message says the part file is kept only if it exists at this moment.
    struct stat st{};
    return {ExitStatus::kInterrupted,
            ::stat(part_.c_str(), &st) == 0 ? "interrupted; " + part_ + " is kept for the next run" : "interrupted"};
  }

  // force adds the header that makes the gateway download again; checksumValue is left out for a
  // NONE checksum, whose value is empty.
  std::vector<std::string> AskHeaders(bool force) const {
    std::vector<std::string> h = {"url: " + o_.url, "checksumType: " + o_.type.Name,
                                  "endpointID: " + o_.endpointId, "hostName: " + o_.hostName};
    if (!o_.checksum.empty()) h.push_back("checksumValue: " + o_.checksum);
    if (force) h.push_back("forceDownload: true");
    return h;
  }

  // Waits `d` (not past the deadline) keeping the status line alive; false
  // when interrupted.
  bool Pause(std::chrono::milliseconds d, Clock::time_point deadline, std::optional<Clock::time_point> waitStart) {
    // The end is capped at the deadline, and each sleep lasts at most 100 ms, so an interrupt is
    // seen within that time and the waiting line is refreshed; e.g. a 750 ms pause wakes about
    // eight times.
    const auto end = std::min(Clock::now() + d, deadline);
    for (;;) {
      if (Interrupted()) return false;
      const auto now = Clock::now();
      if (waitStart) fb_.Waiting(name_, std::chrono::duration_cast<std::chrono::seconds>(now - *waitStart));
      if (now >= end) return true;
      std::this_thread::sleep_for(std::min<Clock::duration>(100ms, end - now));
    }
  }

  // `mayFallBack` is set when the failure allows fetching the URL directly.
  Outcome ViaGateway(bool* mayFallBack) {
    // Seeded once per run. With pollFirst 500 ms and pollMax 5000 ms, the base delays are 500,
    // 1000, 2000, 4000, 5000, 5000 ms, each plus up to a quarter more.
    std::random_device seed;
    std::mt19937_64 rng(seed());
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    Backoff backoff(o_.pollFirst, o_.pollMax, [&] { return uniform(rng); });

    const auto start = Clock::now();
    const auto deadline = start + o_.timeout;
    // Set on the first 404 or 429, so the waiting line counts time spent waiting for the gateway
    // to have the file, not time spent connecting.
    std::optional<Clock::time_point> waitStart;
    // After any reply, an unreachable gateway counts as a brief outage and is retried, not a
    // reason to fall back.
    bool reached = false;
    int failedInARow = 0;
    int gone = 0;
    auto timedOut = [&] {
      return Outcome{ExitStatus::kTimedOut,
                     "timed out after " + HumanDuration(std::chrono::duration_cast<std::chrono::seconds>(
                                              Clock::now() - start)) +
                         " waiting for the gateway to download " + name_};
    };

    for (;;) {
      if (Interrupted()) return InterruptedOutcome();
      const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (remaining <= 0ms) return timedOut();

      HttpGet ask;
      ask.url = o_.gateway + "/download/";
      // Forced only once: a forced poll would start yet another download
      // each time the last one failed.
      ask.headers = AskHeaders(o_.force && !reached);
      ask.noProxy = true;
      // Each poll may last as long as the remaining wait, but never less than 1 s, and connecting
      // gets at most 10 s of that; e.g. with 4 s left, the poll gets 4 s and 4 s to connect.
      ask.timeout = std::max<std::chrono::milliseconds>(remaining, 1s);
      ask.connectTimeout = std::min<std::chrono::milliseconds>(10s, ask.timeout);
      // The poll's reply is not streamed, since no wantBody is set, so this tick only refreshes
      // the waiting line and lets an interrupt stop the request.
      ask.onTick = [&](int64_t, int64_t) {
        if (waitStart) {
          fb_.Waiting(name_, std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - *waitStart));
        }
        return !Interrupted();
      };
      HttpReply r = session_.Get(ask);
      if (Interrupted()) return InterruptedOutcome();

      if (r.failure != NetFailure::kNone) {
        // A time-out ends the wait only once the deadline has passed; an earlier one is retried
        // like any other failure.
        if (r.failure == NetFailure::kTimedOut && Clock::now() >= deadline) return timedOut();
        if (!reached && r.failure == NetFailure::kUnreachable) {
          *mayFallBack = true;
          return {ExitStatus::kUnreachable, "gateway " + o_.gateway + " unreachable: " + r.error};
        }
        // The fifth failure in a row ends the run, and its status follows the kind of the last
        // failure.
        if (++failedInARow >= kMaxFailedPollsInARow) {
          return {r.failure == NetFailure::kUnreachable ? ExitStatus::kUnreachable : ExitStatus::kGatewayError,
                  "gateway " + o_.gateway + " failed " + std::to_string(failedInARow) + " times in a row: " + r.error};
        }
        if (!Pause(backoff.Next(), deadline, waitStart)) return InterruptedOutcome();
        continue;
      }
      reached = true;
      failedInARow = 0;
      // Set before the switch, so that the outcome returned below for a 5xx or a 422 carries the
      // fallback flag to Run.
      if ((r.status >= 500 && o_.fallbackOnServerError) || (r.status == 422 && o_.fallbackOnBlacklisted)) {
        *mayFallBack = true;
      }

      // Outcomes built from a gateway answer also record its HTTP status.
      auto answered = [&r](ExitStatus s, std::string message) {
        Outcome out(s, std::move(message));
        out.httpStatus = r.status;
        return out;
      };
      switch (r.status) {
        case 301:
        case 302:
        case 303:
        case 307:
        case 308: {
          if (r.redirectUrl.empty()) return {ExitStatus::kGatewayError, "the gateway redirected without a location"};
          fb_.EndStatus();
          // The poll does not follow redirects (followRedirects defaults to false), so the target
          // arrives in redirectUrl and is fetched here with the gateway headers.
          Result t = Transfer(r.redirectUrl, true);
          // A file that is gone sends the loop back to polling: the first and second gone files
          // ask again, and the third ends with a gateway error.
          if (t.step == Step::kGone && ++gone < kMaxFileGone) {
            fb_.Line("the gateway no longer has " + name_ + "; asking again");
            continue;
          }
          if (t.step == Step::kGone) return {ExitStatus::kGatewayError, "the gateway keeps sending to a file it does not have"};
          return t.outcome;
        }
        case 404:  // "DoesNotExists" or "Downloading": the gateway is on it
        case 429:  // rate-limited: ask again later
          // The waiting time counts from the first such answer and keeps running across later
          // polls.
          if (!waitStart) waitStart = Clock::now();
          if (!Pause(backoff.Next(), deadline, waitStart)) return InterruptedOutcome();
          continue;
        case 422:
          return answered(ExitStatus::kBlacklisted, "the gateway has blacklisted " + o_.url + ": " +
                                                        GatewayMessage(r) + " (--force asks it to try again)");
        case 400:
        case 412:
          return answered(ExitStatus::kRefused, "the gateway refused the request: " + GatewayMessage(r));
        // Only exactly 500 reaches this case; other 5xx statuses fall to the default, and both
        // give kGatewayError.
        case 500:
          return answered(ExitStatus::kGatewayError, "the gateway failed: " + GatewayMessage(r));
        default:
          return answered(ExitStatus::kGatewayError, "unexpected reply from the gateway: HTTP " +
                                                         std::to_string(r.status) + ": " + GatewayMessage(r));
      }
    }
  }

  // One whole transfer; a resumed one that goes wrong is done once more from
  // the start.
  Result Transfer(const std::string& url, bool viaGateway) {
    // The first attempt may resume. A kRestart deletes the part file, and the second attempt
    // starts from zero with resuming off, so at most two attempts are made.
    Result r = TransferOnce(url, viaGateway, true);
    if (r.step != Step::kRestart) return r;
    ::unlink(part_.c_str());
    r = TransferOnce(url, viaGateway, false);
    if (r.step == Step::kRestart) return Final(ExitStatus::kFailed, "the transfer of " + url + " cannot be completed");
    return r;
  }

  Result TransferOnce(const std::string& url, bool viaGateway, bool mayResume) {
    // Opened without truncation, so a part file from an earlier run survives for resuming.
    Fd fd(::open(part_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (fd.get() < 0) return Final(ExitStatus::kFailed, "cannot open " + part_ + ": " + Errno(errno));
    std::unique_ptr<checksum::Hasher> hasher;
    // Replaces the hasher with a fresh one, so bytes hashed for a dropped prefix do not count;
    // with a NONE checksum, hasher stays null and nothing is verified.
    auto newHasher = [&]() -> Error {
      if (o_.type == checksum::NONE()) return {};
      auto h = checksum::NewHasher(o_.type);
      if (!h.ok()) return h.error();
      hasher = std::move(h.value());
      return {};
    };
    if (Error e = newHasher()) return Final(ExitStatus::kFailed, e.Text());

    int64_t offset = 0;
    struct stat st{};
    // A resume needs permission and a non-empty part file; e.g. a 3 MiB part file is hashed in
    // three 1 MiB reads, and the request then asks for "bytes=3145728-".
    if (mayResume && ::fstat(fd.get(), &st) == 0 && st.st_size > 0) {
      // The bytes already there are hashed once now; the rest as it comes.
      offset = st.st_size;
      std::vector<char> buf(kReadBlock);
      for (int64_t pos = 0; pos < offset;) {
        const ssize_t n = ::pread(fd.get(), buf.data(), buf.size(), pos);
        // A read error or an early end drops the resume: offset 0 empties the file below, and a
        // fresh hasher forgets the partial hash. EINTR is retried.
        if (n <= 0) {
          if (n < 0 && errno == EINTR) continue;
          offset = 0;
          break;
        }
        if (hasher) (void)hasher->Update(std::string_view(buf.data(), static_cast<size_t>(n)));
        pos += n;
      }
      if (offset == 0) {
        if (Error e = newHasher()) return Final(ExitStatus::kFailed, e.Text());
      }
    }
    // With offset 0 this empties the file; the seek makes onData's writes land right after the
    // kept bytes.
    if (::ftruncate(fd.get(), offset) != 0 || ::lseek(fd.get(), offset, SEEK_SET) < 0) {
      return Final(ExitStatus::kFailed, "cannot prepare " + part_ + ": " + Errno(errno));
    }

    HttpGet get;
    get.url = url;
    // Gateway file requests carry the identity headers, and the direct URL gets none; the proxy is
    // bypassed only for the gateway.
    if (viaGateway) get.headers = {"endpointID: " + o_.endpointId, "hostName: " + o_.hostName};
    if (offset > 0) get.headers.push_back("Range: bytes=" + std::to_string(offset) + "-");
    get.followRedirects = true;
    get.noProxy = viaGateway;
    get.stallLimit = o_.stallLimit;
    get.maxBytesPerSecond = o_.limitRate;

    int64_t written = offset;
    int64_t total = 0;
    bool streaming = false, resumed = false, wrongRange = false;
    std::string writeError;
    // Runs once the final head is in. A 206 must start exactly at offset, a 200 replaces any kept
    // bytes, and any other status keeps the body in the reply for the checks after Get.
    get.wantBody = [&](int status, const HeaderMap& h) {
      if (status == 206 && offset > 0) {
        int64_t start = -1;
        // E.g. with offset 3145728, a range starting at 3145728 resumes; a start of 0 sets
        // wrongRange and refuses the body, which later leads to a restart from zero.
        if (!h.Has("Content-Range") || !ParseContentRange(h.Get("Content-Range"), &start, &total) ||
            start != offset) {
          wrongRange = true;
          return false;
        }
        resumed = true;
        fb_.Line("resuming " + part_ + " at " + HumanBytes(offset));
      } else if (status == 200) {
        // A 200 answer to a Range request carries the whole file, so the file, the hash and the
        // counters start over.
        if (offset > 0) {
          fb_.Line("no ranges offered; fetching " + name_ + " again from the start");
          if (::ftruncate(fd.get(), 0) != 0 || ::lseek(fd.get(), 0, SEEK_SET) < 0) {
            writeError = Errno(errno);
            return false;
          }
          if (Error e = newHasher()) {
            writeError = e.Text();
            return false;
          }
          offset = written = 0;
        }
        total = ContentLength(h);
      } else {
        return false;
      }
      streaming = true;
      fb_.TransferStarted(offset, total);
      return true;
    };
    // After a failed write, every later piece is refused. The hash is updated only after the bytes
    // reach the file, so the file and the digest cover the same bytes.
    get.onData = [&](std::string_view piece) {
      if (!writeError.empty()) return false;
      if (Error e = WriteAll(fd.get(), piece)) {
        writeError = e.Text();
        return false;
      }
      if (hasher) (void)hasher->Update(piece);
      written += static_cast<int64_t>(piece.size());
      return true;
    };
    get.onTick = [&](int64_t, int64_t) {
      if (streaming) fb_.Progress(written, total);
      return !Interrupted();
    };

    HttpReply r = session_.Get(get);
    fb_.EndStatus();
    // Checks run in this order: interrupt, local write error, wrong range, network failure. An
    // interrupt returns first and keeps the part file.
    if (Interrupted()) return {Step::kFinal, InterruptedOutcome()};
    if (!writeError.empty()) return Final(ExitStatus::kFailed, "cannot write " + part_ + ": " + writeError);
    if (wrongRange) return {Step::kRestart, {}};
    if (r.failure != NetFailure::kNone) {
      // Unreachable before any body counts as no route; once bytes were written, the part file
      // stays so the next run can resume it.
      if (!streaming && r.failure == NetFailure::kUnreachable) {
        return Final(ExitStatus::kUnreachable, "cannot reach " + url + ": " + r.error);
      }
      return Final(ExitStatus::kFailed, "transfer of " + name_ + " cut off after " + HumanBytes(written) + ": " +
                                            r.error + "; run again to resume from " + part_);
    }
    if (!streaming) {
      // A 416 to a Range request means the offset is not within the file, so the transfer starts
      // over; a 404 from the gateway's file URL means the file was purged.
      if (r.status == 416 && offset > 0) return {Step::kRestart, {}};
      if (viaGateway && r.status == 404) return {Step::kGone, {}};
      if (!viaGateway) return Final(ExitStatus::kFailed, url + " answered HTTP " + std::to_string(r.status));
      return Final(ExitStatus::kGatewayError,
                   "the gateway answered HTTP " + std::to_string(r.status) + " for the file: " + GatewayMessage(r));
    }
    // For a resume, total is the whole size from Content-Range and written includes the kept
    // bytes, so both count from byte 0; e.g. 700 of 1000 keeps the part file. An unknown total (0)
    // skips this check.
    if (total > 0 && written != total) {
      return Final(ExitStatus::kFailed, "transfer of " + name_ + " ended after " + std::to_string(written) + " of " +
                                            std::to_string(total) + " bytes; run again to resume from " + part_);
    }

    if (hasher) {
      auto sum = hasher->Sum();
      if (!sum.ok()) return Final(ExitStatus::kFailed, sum.error().Text());
      // A mismatch always deletes the part file. After a resume it is retried once from zero,
      // since the kept bytes may be the cause; otherwise it is final and reports the size and the
      // received digest.
      if (sum.value() != o_.checksum) {
        ::unlink(part_.c_str());
        if (resumed) {
          fb_.Line("checksum mismatch after resuming; fetching " + name_ + " again from the start");
          return {Step::kRestart, {}};
        }
        Result mismatch = Final(ExitStatus::kChecksumMismatch, "checksum mismatch for " + name_ + ": expected " +
                                                                   o_.type.Name + " " + o_.checksum + ", received " +
                                                                   sum.value() + "; " + part_ + " deleted");
        mismatch.outcome.size = written;
        mismatch.outcome.digest = sum.value();
        return mismatch;
      }
    }
    // fsync comes before the rename, so the output name appears only for bytes already flushed.
    if (::fsync(fd.get()) != 0) return Final(ExitStatus::kFailed, "cannot write " + part_ + ": " + Errno(errno));
    ::close(fd.Release());
    // When the part file is the output itself, the bytes were written in place and no rename is
    // needed.
    if (part_ != o_.output && ::rename(part_.c_str(), o_.output.c_str()) != 0) {
      return Final(ExitStatus::kFailed, "cannot rename " + part_ + " to " + o_.output + ": " + Errno(errno));
    }
    fb_.Line("saved " + o_.output + " (" + std::to_string(written) + " bytes, " +
             (hasher ? o_.type.Name + " verified" : std::string("not verified")) + ")");
    Result done = Final(ExitStatus::kDone, "");
    done.outcome.size = written;
    if (hasher) done.outcome.digest = o_.checksum;
    return done;
  }

  const Options& o_;
  FetchEvents& fb_;
  const std::atomic<bool>* const interrupted_;
  const std::string part_;
  const std::string name_;
  HttpSession session_;
};

}  // namespace

Backoff::Backoff(std::chrono::milliseconds first, std::chrono::milliseconds max, std::function<double()> uniform)
    : max_(max), base_(first), uniform_(std::move(uniform)) {}

// Returns the current base plus a random share of up to a quarter of it, then doubles the base,
// capped at max; e.g. base 2000 ms with uniform 0.5 gives 2250 ms and sets the base to 4000 ms.
std::chrono::milliseconds Backoff::Next() {
  const auto base = base_;
  base_ = std::min(base_ * 2, max_);
  return base + std::chrono::milliseconds(static_cast<int64_t>(static_cast<double>(base.count()) / 4 * uniform_()));
}

// Each call builds a fresh Fetcher, so no state, including the HTTP session, carries over between
// fetches.
Outcome Fetch(const Options& options, FetchEvents& events, const std::atomic<bool>* interrupted) {
  return Fetcher(options, events, interrupted).Run();
}

}  // namespace fenwary::fetch
