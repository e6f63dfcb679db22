// Partial bodies kept between attempts of one download, so that the next
// attempt asks the same URL only for the bytes still missing.
//
// A partial lives in the download's resume folder under a name made from
// the digest of the URL (".partial-<md5>"), beside a side file
// (".partial-<md5>.validator") that holds what the next request sends as
// "If-Range": the strong ETag of the response that started the body, or its
// Last-Modified. A partial without its side file is never resumed. The
// files are plain and outlive the process, so a restarted download resumes
// too. Calls on different URLs are independent; one URL's files belong to
// the one transfer that runs for it at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/runtime/error.h"
#include "common/webclient/http.h"

namespace fenwary::downloader {

// How every partial body's name, and its validator's, begins.
inline constexpr std::string_view kPartialPrefix = ".partial-";

struct PartialBody {
  std::string path;
  std::string validator;
  int64_t size = 0;
};

std::string PartialPath(const std::string& folder, const std::string& url);
std::string ValidatorPath(const std::string& folder, const std::string& url);

// The partial of `url` when it holds bytes and has its validator.
std::optional<PartialBody> FindPartial(const std::string& folder, const std::string& url);
// Records `validator` for the partial of `url`; an empty one removes the
// side file, so the partial is never resumed.
Error SaveValidator(const std::string& folder, const std::string& url, std::string_view validator);
void DiscardPartial(const std::string& folder, const std::string& url);

// A strong ETag, else Last-Modified; "" when the response has neither.
std::string ResumeValidator(const webclient::Headers& h);

struct ContentRange {
  int64_t first = 0, last = 0;
  int64_t total = -1;  // -1 for "*"
};
// "bytes first-last/total" (or "/*").
std::optional<ContentRange> ParseContentRange(std::string_view value);
// The length of "bytes */total", the form a 416 reply names the whole
// representation with.
std::optional<int64_t> ParseUnsatisfiedRange(std::string_view value);

}  // namespace fenwary::downloader
