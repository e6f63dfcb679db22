#include "src/server/file_handler.h"

#include <string>

#include "apimodel/gateway/records.h"
#include "common/runtime/env.h"
#include "common/runtime/paths.h"
#include "common/runtime/strfmt.h"
#include "src/app/app.h"
#include "src/cache/cache_db.h"
#include "src/server/content_sniffer.h"
#include "src/server/file_path.h"
#include "src/server/file_ranges.h"
#include "src/server/http_server.h"
#include "src/scrub/scrub.h"

namespace fenwary::server {

namespace {

// Up to kSniffLen bytes from the start of the file, zero-filled beyond
// what could be read: short files are sniffed with their padding.
std::string ReadSniffBuffer(env::ReadableFile& file) {
  std::string buf(kSniffLen, '\0');
  size_t got = 0;
  while (got < buf.size()) {
    auto n = file.Read(static_cast<int64_t>(got), buf.data() + got, buf.size() - got);
    if (!n.ok() || n.value() == 0) break;
    got += n.value();
  }
  return buf;
}

// The package's checksum names its bytes across downloads and copies; a
// file the catalogue does not hold as downloaded, or whose size differs
// from the record (being written again), is named by size and time. A
// package keyed by its URL (type NONE) holds whatever the URL served when
// it was last downloaded: its key says nothing of the bytes, so it is
// named by the file itself, which each download replaces.
std::string EntityTag(cache::CacheDb* catalogue, const std::string& path, const env::FileInfo& st) {
  if (catalogue != nullptr) {
    Result<gateway::PackageDetails> rec = catalogue->GetPackageRecord(path, gateway::Transaction{});
    if (rec.ok() && rec.value().HashAlgorithm == checksum::NONE().Name) {
      return FileETag(st.size, st.modified.UnixNano(), st.device, st.inode);
    }
    if (rec.ok() && rec.value().Status == gateway::Downloaded && !rec.value().Deleted &&
        rec.value().FileSizeInBytes == st.size) {
      std::string tag = PackageETag(rec.value().HashAlgorithm, rec.value().Checksum);
      if (!tag.empty()) return tag;
    }
  }
  return FileETag(st.size, st.modified.UnixNano());
}

}  // namespace

bool FileServices::isResourceAccessAllowed(std::string_view path) const {
  if (FileAccessAllowed(Cfg->DownloadPath, path)) return true;
  const std::string clean = paths::Abs(path);
  const std::string dir = paths::Abs(Cfg->DownloadPath);
  Logger->Warn(app::ServiceName,
               "Requested path %s resolves to %s , which is outside the gateway download "
               "directory %s . Blocking the access.",
               path, clean, dir);
  return false;
}

void ServeFile(const FileServices& s, ResponseWriter& w, const Request& r) {
  const std::string endpointID = r.Headers.Get("endpointID");
  const auto [toOpen, fileName] = FileRequestOf(r.Path);
  s.Logger->Debug(endpointID, "absolute path of file: %s", toOpen);

  if (!s.isResourceAccessAllowed(toOpen)) {
    WriteStatusReply(w, gateway::DoesNotExists, "invalid file path", 400);
    return;
  }
  auto notFound = [&] {
    WriteStatusReply(w, gateway::DoesNotExists, strfmt::Format("package %s does not exist", fileName), 404);
  };
  // A NUL would cut the path short inside open(2).
  if (toOpen.find('\0') != std::string::npos) return notFound();
  // A special file is refused like a folder.
  // Not scrubbed while it is being read for a client.
  std::shared_ptr<void> serving = scrub::PinServing(toOpen);
  const env::EnvPtr files = s.Env ? s.Env : env::Env::Default();
  auto opened = files->NewReadableFile(toOpen);
  if (!opened.ok()) return notFound();
  std::shared_ptr<env::ReadableFile> file = std::move(opened.value());
  auto info = file->Stat();
  if (!info.ok() || !info->IsRegular()) return notFound();
  const env::FileInfo& st = info.value();

  const int64_t size = st.size;
  // Ranges and validators only for GET and HEAD, and only when enabled:
  // otherwise every reply is the whole file with the plain headers.
  const bool ranged = s.Cfg->EnableRangeRequests && (r.Method == "GET" || r.Method == "HEAD");
  FileReply reply{200, 0, size, {}};
  FileFacts facts;
  if (ranged) {
    facts = FileFacts{size, st.modified.Unix(),
                      EntityTag(s.Catalogue.get(), toOpen, st)};
    reply = DecideFileReply({r.Method, r.Headers.Get("Range"), r.Headers.Get("If-Range"),
                             r.Headers.Get("If-None-Match"), r.Headers.Get("If-Modified-Since")},
                            facts);
  }
  // Counted before the first byte goes out: what this reply's body holds.
  auto countBytes = [&](int64_t n) {
    if (Error err = s.Stats.AddServed(endpointID, n)) {
      s.Logger->Error(endpointID, "ErrClientStats",
                    "Failed to update clients TotalBytesServed, endpointID: %s, error: %v  ",
                    endpointID, err);
    }
  };
  if (reply.status == 304) {
    w.Headers().Set("ETag", facts.etag);
    w.Headers().Set("Last-Modified", HTTPDate(facts.mtimeSec));
    countBytes(0);
    w.WriteHeader(304);
    return;
  }
  if (reply.status == 416) {
    w.Headers().Set("Content-Range", reply.contentRange);
    w.Headers().Set("Accept-Ranges", "bytes");
    countBytes(0);
    w.WriteHeader(416);
    return;
  }

  const std::string contentType = DetectContentType(ReadSniffBuffer(*file));
  w.Headers().Set("Content-Disposition", "attachment; filename=" + fileName);
  w.Headers().Set("Content-Type", contentType);
  w.Headers().Set("Content-Length", std::to_string(reply.length));
  if (ranged) {
    if (reply.status == 206) w.Headers().Set("Content-Range", reply.contentRange);
    w.Headers().Set("Accept-Ranges", "bytes");
    w.Headers().Set("ETag", facts.etag);
    w.Headers().Set("Last-Modified", HTTPDate(facts.mtimeSec));
  }

  countBytes(ranged && r.Method == "HEAD" ? 0 : reply.length);
  s.Logger->Info(endpointID, "Serving the file from server, filename: %s", r.Path);
  w.WriteHeader(reply.status);
  const int fd = file->ReleaseDescriptor();
  FileBody body = fd >= 0 ? FileBody(fd, reply.length, reply.offset) : FileBody(file, reply.length, reply.offset);
  body.Pin(std::move(serving));
  w.SendFile(std::move(body));
}

}  // namespace fenwary::server
