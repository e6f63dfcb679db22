/*
 * Derives a download's on-disk resume state and parses the range headers that go with it. Partial
 * and validator paths come from an MD5 digest of the URL. FindPartial returns a partial only when
 * it holds bytes and has a usable validator. SaveValidator replaces the side file, and
 * DiscardPartial removes both files. FindPartial and SaveValidator share one rule: a validator
 * containing CR or LF is never used.
 */
#include "common/downloader/resume.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include "common/checksum/checksum.h"
#include "common/runtime/paths.h"
#include "common/runtime/strfmt.h"

namespace fenwary::downloader {

namespace {

// The name depends only on the digest of the URL, so the same URL maps to the same partial in
// every run.
std::string Key(const std::string& url) {
  auto svc = checksum::GetService(checksum::MD5());
  return std::string(kPartialPrefix) + checksum::CalculateText(*svc.value(), url).value();
}

// Accepts decimal digits only, with no sign or blanks. The 18-digit cap keeps v below 10^18, under
// the int64 maximum of about 9.22*10^18, so the loop cannot overflow. "1234" gives 1234; "12a" and
// "" fail.
bool ParseCount(std::string_view s, int64_t& out) {
  if (s.empty() || s.size() > 18) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::string PartialPath(const std::string& folder, const std::string& url) {
  return paths::Join(folder, Key(url));
}

std::string ValidatorPath(const std::string& folder, const std::string& url) {
  return paths::Join(folder, Key(url) + ".validator");
}

std::optional<PartialBody> FindPartial(const std::string& folder, const std::string& url) {
  PartialBody p;
  p.path = PartialPath(folder, url);
  struct stat st;
  // lstat reports a symbolic link itself, so a link fails S_ISREG. An empty partial has nothing to
  // resume from and counts as absent.
  if (::lstat(p.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return std::nullopt;
  std::ifstream in(ValidatorPath(folder, url), std::ios::binary);
  if (!in.is_open()) return std::nullopt;
  // Only the first line is read, matching the single line SaveValidator writes.
  std::getline(in, p.validator);
  // The value goes out as a header: nothing that could end the line.
  if (p.validator.empty() || p.validator.find_first_of("\r\n", 0) != std::string::npos) return std::nullopt;
  p.size = st.st_size;
  return p;
}

Error SaveValidator(const std::string& folder, const std::string& url, std::string_view validator) {
  const std::string path = ValidatorPath(folder, url);
  // An unusable validator removes the side file instead, so FindPartial stops resuming the
  // partial. A side file that is already gone is not an error.
  if (validator.empty() || validator.find_first_of("\r\n") != std::string_view::npos) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Errorf("remove %s: %s", path, std::strerror(errno));
    return {};
  }
  // A sibling file is written and then renamed over the old one, so a reader sees either the
  // previous validator or the complete new one.
  const std::string tmp = path + ".new";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << validator << '\n';
    if (!out.flush()) return Errorf("write %s: %s", tmp, std::strerror(errno));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) return Errorf("rename %s: %s", tmp, std::strerror(errno));
  return {};
}

// The side file goes first. If removing the partial then fails, the leftover partial has no
// validator, and FindPartial ignores it.
void DiscardPartial(const std::string& folder, const std::string& url) {
  ::unlink(ValidatorPath(folder, url).c_str());
  ::unlink(PartialPath(folder, url).c_str());
}

std::string ResumeValidator(const webclient::Headers& h) {
  const std::string etag = h.Get("Etag");
  // A weak ETag starts with W/, not a quote, so it falls through; W/"x" yields Last-Modified, or
  // "" when that is absent too.
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') return etag;
  return h.Get("Last-Modified");
}

namespace {

// The value after "bytes ", blanks around it dropped; none without the unit.
std::optional<std::string_view> ByteRangeSpec(std::string_view v) {
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
  if (!v.starts_with("bytes ")) return std::nullopt;
  return v.substr(6);
}

}  // namespace

std::optional<int64_t> ParseUnsatisfiedRange(std::string_view value) {
  auto v = ByteRangeSpec(value);
  int64_t total = 0;
  if (!v || !v->starts_with("*/") || !ParseCount(v->substr(2), total)) return std::nullopt;
  return total;
}

std::optional<ContentRange> ParseContentRange(std::string_view value) {
  auto spec = ByteRangeSpec(value);
  if (!spec) return std::nullopt;
  std::string_view v = *spec;
  const size_t dash = v.find('-'), slash = v.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) return std::nullopt;
  ContentRange r;
  if (!ParseCount(v.substr(0, dash), r.first) || !ParseCount(v.substr(dash + 1, slash - dash - 1), r.last) ||
      r.last < r.first) {
    return std::nullopt;
  }
  const std::string_view total = v.substr(slash + 1);
  if (total != "*" && (!ParseCount(total, r.total) || r.total <= r.last)) return std::nullopt;
  return r;
}

}  // namespace fenwary::downloader
