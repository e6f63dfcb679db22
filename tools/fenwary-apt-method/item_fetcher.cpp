/*
 * Downloads one item either through the shared gateway client or straight from the mirror. The
 * mirror path is a single conditional GET: the header callback opens the output file and a SHA-256
 * hasher only on a 200, and the data callback enforces the size limit, writes and hashes each
 * piece. After the request, the file is closed and the outcome is folded into a DirectResult. A
 * result that is too big or unwritable deletes the partial file.
 */
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tools/fenwary-apt-method/method.h"

namespace fenwary::aptmethod {
namespace {

using namespace std::chrono_literals;

class ItemFetcherImpl : public ItemFetcher {
 public:
  fetch::Outcome ViaGateway(const fetch::Options& options, fetch::FetchEvents& events) override {
    return fetch::Fetch(options, events, nullptr);
  }

  DirectResult Direct(const DirectRequest& request, fetch::FetchEvents& events) override {
    DirectResult res;
    std::FILE* file = nullptr;
    std::unique_ptr<checksum::Hasher> hasher;
    int64_t total = 0;

    fetch::HttpGet get;
    get.url = request.url;
    // With apt's time stamp sent, an unchanged file comes back as 304, and the callback below then
    // opens nothing.
    if (!request.lastModified.empty()) get.headers.push_back("If-Modified-Since: " + request.lastModified);
    get.followRedirects = true;
    get.stallLimit = 60s;
    // Nothing is truncated before the mirror answers 200: after a 304 apt
    // keeps using the copy it has.
    get.wantBody = [&](int status, const fetch::HeaderMap& h) {
      if (status != 200) return false;
      auto hs = checksum::NewHasher(checksum::SHA256());
      if (!hs.ok()) {
        res.error = hs.error().Text();
        return false;
      }
      hasher = std::move(hs.value());
      file = std::fopen(request.filename.c_str(), "wb");
      if (file == nullptr) {
        res.error = "cannot write " + request.filename + ": " + std::strerror(errno);
        return false;
      }
      // A missing Content-Length leaves total at 0, which passes the size check and makes
      // TransferStarted report no size.
      if (h.Has("Content-Length")) total = std::atoll(h.Get("Content-Length").c_str());
      // The file is already open and truncated here, so this early refusal relies on the removal
      // after the request.
      if (request.maximumSize > 0 && total > request.maximumSize) {
        res.tooBig = true;
        return false;
      }
      if (h.Has("Last-Modified")) res.lastModified = h.Get("Last-Modified");
      events.TransferStarted(0, total);
      return true;
    };
    get.onData = [&](std::string_view piece) {
      res.size += static_cast<int64_t>(piece.size());
      // The running total is checked as well, because a mirror may send no Content-Length or more
      // bytes than it announced.
      if (request.maximumSize > 0 && res.size > request.maximumSize) {
        res.tooBig = true;
        return false;
      }
      if (std::fwrite(piece.data(), 1, piece.size(), file) != piece.size()) {
        res.error = "cannot write " + request.filename + ": " + std::strerror(errno);
        return false;
      }
      (void)hasher->Update(piece);
      return true;
    };

    const fetch::HttpReply r = session_.Get(get);
    res.status = r.status;
    // A close error is recorded only when no earlier error exists, so the first cause is the one
    // reported.
    if (file != nullptr && std::fclose(file) != 0 && res.error.empty()) {
      res.error = "cannot write " + request.filename + ": " + std::strerror(errno);
    }
    if (res.tooBig || !res.error.empty()) {
      if (file != nullptr) std::remove(request.filename.c_str());
      return res;
    }
    if (r.failure != fetch::NetFailure::kNone) {
      res.failure = r.failure;
      res.error = r.error;
      return res;
    }
    // The hasher exists only once a 200 reached the header callback, so a 304 or any other status
    // leaves sha256 empty.
    if (hasher) {
      auto sum = hasher->Sum();
      if (!sum.ok()) {
        res.error = sum.error().Text();
        return res;
      }
      res.sha256 = sum.value();
    }
    return res;
  }

 private:
  fetch::HttpSession session_;
};

}  // namespace

std::unique_ptr<ItemFetcher> NewItemFetcher() { return std::make_unique<ItemFetcherImpl>(); }

}  // namespace fenwary::aptmethod
