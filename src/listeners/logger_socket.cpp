#include "src/listeners/logger_socket.h"

#include <memory>
#include <utility>

#include "common/logger/writers.h"
#include "common/runtime/thread_annotations.h"
#include "src/app/app.h"

namespace fenwary::listeners {
namespace {

struct Sink {
  namedpipes::ConnPtr conn;
  std::shared_ptr<logger::BufferedWriter> out;
};

struct Current {
  Mutex mu;
  Sink sink GUARDED_BY(mu);
};

Current& current() {
  static Current* const c = new Current;  // threads may log while the process exits
  return *c;
}

// Lines still written to `old` afterwards pass through to its closed
// connection and so to the log file.
Error Retire(const Sink& old) {
  if (!old.out) return {};
  // A writer whose peer stopped reading is stuck in a send: closing the
  // connection ends that send, and what is left goes to the log file.
  if (old.out->Flush()) (void)old.conn->Close();
  (void)old.out->Close();
  return old.conn->Close();
}

}  // namespace

void AttachLoggerSocket(const logger::LogPtr& log, namedpipes::ConnPtr conn) {
  logger::BufferedWriter::Options opts;
  opts.fallback = log->GetWriter();
  opts.onDropped = [weak = std::weak_ptr<logger::Log>(log)](uint64_t dropped) {
    if (auto l = weak.lock()) {
      l->Warn(app::ServiceName, "%d log lines were dropped while the logger socket took no bytes", dropped);
    }
  };
  auto out = std::make_shared<logger::BufferedWriter>(conn, std::move(opts));
  Current& c = current();
  MutexLock l(c.mu);
  Sink old = std::exchange(c.sink, Sink{std::move(conn), out});
  // Lines move to the new connection before the old one goes; whoever
  // replaced the old writer (Update, or SetWriter here) has waited, bounded,
  // for what it held.
  log->SetWriter(out);
  (void)Retire(old);
}

Error CloseLoggerSocket() {
  Current& c = current();
  MutexLock l(c.mu);
  return Retire(std::exchange(c.sink, Sink{}));
}

}  // namespace fenwary::listeners
