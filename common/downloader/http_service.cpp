/*
 * Implements the HTTP download service. Download first tries each mirror URL through download,
 * which repeats retryable statuses; it then falls back to one attempt on the configured URL and
 * finally validates the checksum. downloadFile sends a single request and, when the proxy fails,
 * repeats it without the proxy. It hands the reply to handleResponse, which checks the status,
 * applies the size limit, names the file and writes the body through createFile (a temporary file)
 * or writeResumable (a partial kept in ResumeFolder). Both writers hash while copying and leave
 * the digest in config.receivedDigest, so validate need not reread the file; config.receivedBytes
 * adds up body bytes over all attempts.
 */
#include "common/downloader/http_service.h"

#include <openssl/rand.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "common/downloader/body_copy.h"
#include "common/downloader/resume.h"
#include "common/runtime/paths.h"
#include "common/runtime/strfmt.h"
#include "common/runtime/units.h"
#include "common/webclient/url.h"

namespace fenwary::downloader {
namespace http {
namespace {

constexpr size_t kMaxRedirectRequests = 10;

// Destination goes through config.Destination(), which can generate and cache the file name as a
// side effect.
Response Failed(const Error& err, std::string_view code, Config& config) {
  Response r;
  r.Error = err;
  r.ErrorCode = std::string(code);
  r.Destination = config.Destination();
  return r;
}

// A status mapped to false is treated as absent.
bool Counts(const StatusSet& set, int status) {
  auto it = set.find(status);
  return it != set.end() && it->second;
}

// The request of one download: GET of the URL with the download's headers
// under canonical names, and the rest of a body cut short before, when
// the same representation is still there.
Result<webclient::Request> createRequest(const Config& config) {
  auto req = webclient::NewRequest("GET", config.URL);
  if (!req.ok()) return req.error();
  if (config.Header) {
    for (const auto& [name, value] : *config.Header) req->Header.Set(name, value);
  }
  if (!config.ResumeFolder.empty()) {
    if (auto partial = FindPartial(config.ResumeFolder, config.URL)) {
      // Example: a kept partial of 1000 bytes asks for "bytes=1000-"; through If-Range, a changed
      // representation makes the server send the whole body instead of the range.
      req->Header.Set("Range", "bytes=" + std::to_string(partial->size) + "-");
      req->Header.Set("If-Range", partial->validator);
    }
  }
  return req;
}

// The kept partial that a 206 reply continues: its first byte follows the
// partial's last, it runs to the end, and it answers our own If-Range.
std::optional<PartialBody> Continued(const Config& config, const webclient::Response& response) {
  auto partial = FindPartial(config.ResumeFolder, config.URL);
  auto range = ParseContentRange(response.Header.Get("Content-Range"));
  // Example: partial size 1000 and "bytes 1000-4999/5000" continue it, since 1000 matches and 4999
  // is total - 1; an unknown (negative) total skips the end check.
  if (!partial || !range || range->first != partial->size) return std::nullopt;
  if (range->total >= 0 && range->last != range->total - 1) return std::nullopt;
  // The request that got this reply must have carried this partial's validator, or the range may
  // belong to another representation.
  if (response.Request.Header.Get("If-Range") != partial->validator) return std::nullopt;
  return partial;
}

// The kept partial that a 416 reply to our own range names as the whole
// representation: every byte is already here.
std::optional<PartialBody> Complete(const Config& config, const webclient::Response& response) {
  auto partial = FindPartial(config.ResumeFolder, config.URL);
  auto total = ParseUnsatisfiedRange(response.Header.Get("Content-Range"));
  // A 416 whose total equals the kept size means nothing is left to fetch.
  if (!partial || !total || *total != partial->size) return std::nullopt;
  if (response.Request.Header.Get("If-Range") != partial->validator) return std::nullopt;
  return partial;
}

// The most body bytes `maxSizeInMB` lets through: a size is refused when
// its whole mebibytes exceed the limit, both read as unsigned numbers, so
// a negative limit refuses nothing (-1 then).
int64_t MaxBodyBytes(int64_t maxSizeInMB) {
  // Limits near the int64 maximum return -1 (no limit), so (maxSizeInMB + 1) * kMiB cannot
  // overflow. Example: a limit of 2 gives 3 * kMiB - 1, because one byte more is 3 whole
  // mebibytes.
  if (maxSizeInMB < 0 || maxSizeInMB >= std::numeric_limits<int64_t>::max() / kMiB - 1) return -1;
  return (maxSizeInMB + 1) * kMiB - 1;
}


// A body that ends with an error once it runs past `room` bytes.
class LimitedBody final : public webclient::BodyReader {
 public:
  LimitedBody(std::unique_ptr<webclient::BodyReader> body, int64_t room) : body_(std::move(body)), room_(room) {}

  // Once the room has been passed, each further call fails without reading.
  Result<size_t> Read(char* buf, size_t n) override {
    if (read_ > room_) return Error::New("body larger than allowed");
    // One byte past the room tells a body that is too large from one that
    // just fits.
    const auto want = static_cast<size_t>(std::min<uint64_t>(n, static_cast<uint64_t>(room_ - read_) + 1));
    auto got = body_->Read(buf, want);
    if (!got.ok()) return got;
    read_ += static_cast<int64_t>(got.value());
    if (read_ > room_) {
      // Closing the inner body stops it from pulling any more bytes of a body already refused.
      body_->Close();
      return Error::New("body larger than allowed");
    }
    return got;
  }
  void Close() override { body_->Close(); }

  // Lets handleResponse tell the size refusal apart from other copy errors.
  bool Exceeded() const { return read_ > room_; }
  // Includes the one byte past the room when the body was refused.
  int64_t BytesRead() const { return read_; }

 private:
  std::unique_ptr<webclient::BodyReader> body_;
  const int64_t room_;
  int64_t read_ = 0;
};

bool isCredentialHeader(std::string_view name) {
  const std::string canonical = webclient::CanonicalHeaderKey(name);
  // Canonical names make "authorization" and "Authorization" match alike.
  return canonical == "Authorization" || canonical == "Cookie" || canonical == "Proxy-Authorization";
}

// Scheme, host and port all equal (the port read with its scheme's default).
bool sameOrigin(const webclient::URLParts& a, const webclient::URLParts& b) {
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  // The scheme is compared as given, the host without regard to case.
  return a.Scheme == b.Scheme && lower(a.Host) == lower(b.Host) && a.PortOrDefault() == b.PortOrDefault();
}

// Redirect policy of one download: at most 10 requests per chain, only
// "http" and "https" targets (a refusal is noted in `refusedScheme`), and
// this download's headers on every redirected request. A client's
// credentials never follow the download to another origin.
webclient::RedirectPolicy redirectWithHeaders(std::shared_ptr<HeaderMap> header,
                                              std::shared_ptr<bool> refusedScheme) {
  // refusedScheme is shared with downloadFile, which reads it after Do to tell a scheme refusal
  // from other failures.
  return [header = std::move(header), refusedScheme = std::move(refusedScheme)](
             webclient::Request& next, const std::vector<webclient::Request>& via) {
    // via holds the requests already made, so the 11th request of a chain is refused.
    if (via.size() >= kMaxRedirectRequests) return Error::New("stopped after 10 redirects");
    auto target = webclient::ParseURL(next.URL);
    if (!target.ok()) return target.error();
    if (target->Scheme != "http" && target->Scheme != "https") {
      *refusedScheme = true;
      return Errorf("unsupported protocol scheme %q", target->Scheme);
    }
    // The origin is the chain's first request, not the previous hop. A hop back to that origin
    // gets the download's credentials again, while any other origin gets none.
    auto origin = via.empty() ? target : webclient::ParseURL(via.front().URL);
    // An origin that cannot be parsed counts as another origin.
    const bool crossOrigin = !origin.ok() || !sameOrigin(origin.value(), target.value());
    if (crossOrigin) {
      for (const char* name : {"Authorization", "Cookie", "Proxy-Authorization"}) next.Header.Del(name);
    }
    if (header) {
      for (const auto& [name, value] : *header) {
        if (crossOrigin && isCredentialHeader(name)) continue;
        next.Header.Set(name, value);
      }
    }
    return Error();
  };
}

bool isProxyError(const Error& sendErr, const webclient::Response* resp) {
  // A failure on the way to the proxy is named so in the transport text.
  if (sendErr && sendErr.Text().find("proxyconnect") != std::string::npos) return true;
  // A reply with status 305, 401, 403, 407 or 504 also counts as a proxy failure.
  return resp != nullptr && proxyErrorStatus().count(resp->StatusCode) > 0;
}

std::string MD5Hex(std::string_view text) {
  auto svc = checksum::GetService(checksum::MD5());
  return checksum::CalculateText(*svc.value(), text).value();
}

// The last path element of a name taken from a server, also at "\".
std::string LastElement(std::string_view text) {
  while (!text.empty() && (text.back() == '/' || text.back() == '\\')) text.remove_suffix(1);
  // Example: "a/b/" gives "b", "dir\\file.zip" gives "file.zip", and a text of only slashes gives
  // "".
  const size_t cut = text.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? text : text.substr(cut + 1));
}

// The extension of the last path element, dot included.
std::string Extension(std::string_view text) {
  // Example: "x/y.tar.gz" gives ".gz" (the last dot), while "v1.2/file" gives "" because the scan
  // stops at "/".
  for (size_t i = text.size(); i > 0; --i) {
    const char c = text[i - 1];
    if (c == '/' || c == '\\') break;
    if (c == '.') return std::string(text.substr(i - 1));
  }
  return {};
}

// ---- Content-Disposition ----------------------------------------------------

bool TokenChar(unsigned char c) {
  // Control bytes, space, DEL, non-ASCII bytes and the separators listed below are no token
  // characters.
  if (c <= ' ' || c >= 0x7f) return false;
  return std::strchr("()<>@,;:\\\"/[]?=", c) == nullptr;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

void SkipSpace(std::string_view& s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
}

std::string_view Token(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && TokenChar(static_cast<unsigned char>(s[n]))) ++n;
  std::string_view t = s.substr(0, n);
  s.remove_prefix(n);
  return t;
}

std::optional<std::string> QuotedString(std::string_view& s) {
  // On success `s` moves past the closing quote; an unterminated string returns nullopt and leaves
  // `s` as it was.
  if (s.empty() || s.front() != '"') return std::nullopt;
  std::string out;
  for (size_t i = 1; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      out += s[++i];
    } else if (s[i] == '"') {
      s.remove_prefix(i + 1);
      return out;
    } else {
      out += s[i];
    }
  }
  return std::nullopt;
}

// RFC 2231 "charset'language'percent-encoded"; UTF-8 and US-ASCII only.
std::optional<std::string> DecodeExtended(std::string_view v) {
  // Example: "UTF-8''na%20me.txt" gives "na me.txt"; the language between the two quotes is
  // ignored.
  const size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  const size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  const std::string charset = Lower(v.substr(0, q1));
  if (charset != "utf-8" && charset != "us-ascii") return std::nullopt;
  std::string out;
  for (size_t i = q2 + 1; i < v.size(); ++i) {
    if (v[i] == '%') {
      // A "%" not followed by two hexadecimal digits fails the whole value.
      if (i + 2 >= v.size() || !std::isxdigit(static_cast<unsigned char>(v[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(v[i + 2]))) {
        return std::nullopt;
      }
      out += static_cast<char>(std::stoi(std::string(v.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += v[i];
    }
  }
  return out;
}

// The first `size` bytes of the file at `path` into `hasher`.
Error HashFileHead(env::Env& env, const std::string& path, int64_t size, checksum::Hasher& hasher) {
  auto file = env.NewReadableFile(path);
  if (!file.ok()) return file.error();
  std::unique_ptr<char[]> buf(new char[kBodyBlockBytes]);
  // Reads at explicit offsets in blocks of kBodyBlockBytes. A file shorter than `size` is an
  // error, so the digest never covers fewer bytes than the kept partial.
  for (int64_t at = 0; at < size;) {
    auto n = file.value()->Read(at, buf.get(), static_cast<size_t>(std::min<int64_t>(size - at, kBodyBlockBytes)));
    if (!n.ok()) return n.error();
    if (n.value() == 0) return Errorf("read %s: unexpected end of file", path);
    if (Error err = hasher.Update(std::string_view(buf.get(), n.value()))) return err;
    at += static_cast<int64_t>(n.value());
  }
  return {};
}

std::unique_ptr<checksum::Hasher> BodyHasher(const Config& config) {
  // Null for type NONE or when no hasher can be made; no digest is then computed, and validate
  // reads the file.
  if (config.CheckSumType == checksum::NONE()) return nullptr;
  auto h = checksum::NewHasher(config.CheckSumType);
  return h.ok() ? std::move(h.value()) : nullptr;
}

}  // namespace

const std::set<int>& SuccessStatuses() {
  // Only these statuses are a success; any other, 206 included, needs a matching partial to be
  // accepted.
  static const std::set<int> s{200, 201, 204};
  return s;
}

const std::set<int>& proxyErrorStatus() {
  static const std::set<int> s{305, 401, 403, 407, 504};
  return s;
}

// Parses "type; key=value; ...". Any malformed parameter or repeated key (keys are lowercased)
// rejects the whole header, and the name then comes from the URL. Example: attachment;
// filename="a.txt"; filename*=UTF-8''b.txt gives "b.txt".
std::optional<std::string> ContentDispositionFilename(std::string_view value) {
  std::string_view s = value;
  SkipSpace(s);
  if (Token(s).empty()) return std::nullopt;  // disposition type
  if (!s.empty() && s.front() == '/') {      // tolerate a media type
    s.remove_prefix(1);
    if (Token(s).empty()) return std::nullopt;
  }
  std::map<std::string, std::string> params;
  for (;;) {
    SkipSpace(s);
    if (s.empty()) break;
    if (s.front() != ';') return std::nullopt;
    s.remove_prefix(1);
    SkipSpace(s);
    if (s.empty()) break;  // a trailing ";"
    const std::string key = Lower(Token(s));
    if (key.empty()) return std::nullopt;
    SkipSpace(s);
    if (s.empty() || s.front() != '=') return std::nullopt;
    s.remove_prefix(1);
    SkipSpace(s);
    std::string val;
    if (!s.empty() && s.front() == '"') {
      auto q = QuotedString(s);
      if (!q) return std::nullopt;
      val = *q;
    } else {
      val = std::string(Token(s));
      if (val.empty()) return std::nullopt;
    }
    if (!params.emplace(key, val).second) return std::nullopt;  // duplicate
  }
  // A filename* that fails to decode, or decodes to nothing, falls back to filename.
  if (auto it = params.find("filename*"); it != params.end()) {
    if (auto decoded = DecodeExtended(it->second); decoded && !decoded->empty()) return decoded;
  }
  if (auto it = params.find("filename"); it != params.end() && !it->second.empty()) return it->second;
  return std::nullopt;
}

// ---- serviceImpl --------------------------------------------------------------

serviceImpl::serviceImpl(webclient::HTTPClientServicePtr c, webclient::ClientConfig conf,
                         webclient::ClientType type, env::EnvPtr e)
    : client(std::move(c)), clientConf(std::move(conf)), clientType(type), env(std::move(e)) {}

Response serviceImpl::Download(Config& config) {
  Config backup = config;  // shares the header map with the caller's record
  bool mirrorFailure = false;
  Error mirrorFailureError;
  Attempt last;

  if (!config.MirrorSites.empty()) {
    // These three headers go to every mirror request. When the caller supplied a header map,
    // backup shares it, so the fallback request carries them too.
    if (!config.Header) config.Header = std::make_shared<HeaderMap>();
    (*config.Header)["url"] = config.URL;
    (*config.Header)["checksumValue"] = config.CheckSum;
    (*config.Header)["checksumType"] = config.CheckSumType.Name;
    bool allFailed = true;
    const std::vector<downloader::MirrorSites> mirrors = config.MirrorSites;
    for (const auto& mirror : mirrors) {
      config.URL = mirror.MirrorURL;
      last = download(config);
      // requestFailed is set only for transport and proxy failures, so a mirror that answered,
      // even with an error status, ends the loop.
      if (!last.requestFailed) {
        allFailed = false;
        break;
      }
    }
    if (allFailed) {
      mirrorFailure = true;
      mirrorFailureError = last.resp.Error;
    }
  }

  Response resp = last.resp;
  if (config.MirrorSites.empty() || last.resp.Error) {
    // The configured URL gets a single attempt through downloadFile, without the retry loop of
    // download.
    resp = downloadFile(backup).resp;
    std::string cached = std::move(config.generatedFileName);
    const int64_t mirrorBytes = config.receivedBytes;
    // backup counted the bytes of the fallback attempt and config those of the mirrors; the sum
    // below covers both.
    config = backup;
    config.generatedFileName = std::move(cached);
    config.receivedBytes += mirrorBytes;
    // The caller's destination names the file this attempt wrote.
    if (!resp.Error) config.generatedFileName = config.FileName;
  }
  if (resp.Error) {
    resp.UpstreamBytes = config.receivedBytes;
    return resp;
  }

  // config.URL is still the mirror's URL when a mirror succeeded, so validate fetches a checksum
  // file from there.
  Response out = validate(config);
  out.MirrorFailure = mirrorFailure;
  out.MirrorFailureError = mirrorFailureError;
  out.UpstreamBytes = config.receivedBytes;
  return out;
}

serviceImpl::Attempt serviceImpl::download(Config& config) const {
  Attempt a;
  // Repeats only failures with a retryable status, while made < DownloadRetryCount, with the raw
  // field. Example: a count of 3 and three 429 replies give 3 attempts and 2 sleeps; a count of 0
  // or 1 gives one attempt.
  for (int made = 1;; ++made) {
    a = downloadFile(config);
    if (!(a.resp.Error && a.retryableStatus && made < config.DownloadRetryCount)) break;
    std::this_thread::sleep_for(config.DownloadRetryDelay);
  }
  return a;
}

serviceImpl::Attempt serviceImpl::downloadFile(Config& config) const {
  Attempt out;
  const logger::LogPtr log = config.Logger();
  auto req = createRequest(config);
  if (!req.ok()) {
    log->Trace(config.TransactionID, "Failed to create request for url : %s with Error : %v", config.URL,
               req.error());
    out.resp = Failed(req.error(), RequestCreationFailed, config);
    return out;
  }
  client->Create();
  // A fresh flag per request, so a refusal from an earlier attempt is not reported again.
  auto refusedScheme = std::make_shared<bool>(false);
  req->CheckRedirect = redirectWithHeaders(config.Header, refusedScheme);
  auto sent = client->Do(req.value());
  webclient::ResponsePtr resp = sent.ok() ? std::move(sent.value()) : nullptr;
  const Error sendErr = sent.error();
  // A redirect to a scheme other than http(s) is refused like such a URL.
  auto refusedRedirect = [&](const Error& err) {
    log->Trace(config.TransactionID, "Failed to create request for url : %s with Error : %v", config.URL, err);
    out.resp = Failed(err, RequestCreationFailed, config);
    return out;
  };
  // requestFailed stays false here, so the mirror loop stops at this mirror.
  if (*refusedScheme) return refusedRedirect(sendErr);

  if (isProxyError(sendErr, resp.get())) {
    const Error proxyErr = sendErr ? sendErr : Errorf("proxy failure: status %d", resp->StatusCode);
    // Drops the proxied reply before the direct request.
    resp.reset();
    // With no proxy IP configured there is nothing to bypass, so this fails as a direct failure.
    if (clientConf.ProxySetting.IP.empty()) {
      log->Trace(config.TransactionID, "Failed to execute request without Proxy for url : %s with Error : %v",
                 config.URL, proxyErr);
      out.resp = Failed(proxyErr, WithoutProxyRequestExecutionFailed, config);
      out.requestFailed = true;
      return out;
    }
    log->Trace(config.TransactionID,
               "Failed to execute request with Proxy for url : %s with Error : %v retrying without Proxy ",
               config.URL, proxyErr);
    // The same flag goes to the direct chain, so a scheme refusal there is detected as well.
    auto direct = downloadFileWithoutProxy(config, refusedScheme);
    if (*refusedScheme) return refusedRedirect(direct.error());
    if (!direct.ok()) {
      log->Trace(config.TransactionID, "Failed to execute request without Proxy for url  : %s with Error : %v \n ",
                 config.URL, direct.error());
      out.resp = Failed(direct.error(), WithoutProxyRequestExecutionFailed, config);
      out.requestFailed = true;
      return out;
    }
    resp = std::move(direct.value());
  } else if (sendErr) {
    log->Trace(config.TransactionID, "Failed to execute request with or without proxy for url : %s with Error : %v",
               config.URL, sendErr);
    out.resp = Failed(sendErr, RequestExecutionFailed, config);
    out.requestFailed = true;
    return out;
  }

  bool retryable = false, tooLarge = false;
  const Error handled = handleResponse(resp.get(), config, retryable, tooLarge);
  resp.reset();  // closes the body
  if (handled) {
    out.resp = Failed(handled, tooLarge ? DownloadSizeTooLarge : HandleResponseFailed, config);
    out.retryableStatus = retryable;
    return out;
  }
  // From here on, Destination names the file that handleResponse wrote.
  config.generatedFileName = config.FileName;
  out.resp.Destination = config.Destination();
  return out;
}

Result<webclient::ResponsePtr> serviceImpl::downloadFileWithoutProxy(Config& config,
                                                                       std::shared_ptr<bool> refusedScheme) const {
  // Copies the pool, timeout and TLS settings but not ProxySetting, so the request goes out
  // directly; each fallback builds its own client service.
  webclient::ClientConfig direct;
  direct.MaxIdleConns = clientConf.MaxIdleConns;
  direct.MaxIdleConnsPerHost = clientConf.MaxIdleConnsPerHost;
  direct.IdleConnTimeoutMinute = clientConf.IdleConnTimeoutMinute;
  direct.TimeoutMinute = clientConf.TimeoutMinute;
  direct.DialTimeoutSecond = clientConf.DialTimeoutSecond;
  direct.DialKeepAliveSecond = clientConf.DialKeepAliveSecond;
  direct.TLSHandshakeTimeoutSecond = clientConf.TLSHandshakeTimeoutSecond;
  direct.ExpectContinueTimeoutSecond = clientConf.ExpectContinueTimeoutSecond;
  direct.ValidateSSLCertificate = clientConf.ValidateSSLCertificate;
  // A stalled direct transfer must end just as a stalled proxied one does.
  direct.NoProgressTimeoutSecond = clientConf.NoProgressTimeoutSecond;
  auto svc = webclient::GetClientServiceByType(clientType, direct);
  svc->Create();
  auto req = createRequest(config);
  if (!req.ok()) {
    config.Logger()->Trace(config.TransactionID, "Failed to create request for url : %s with Error : %v",
                           config.URL, req.error());
    return req.error();
  }
  req->CheckRedirect = redirectWithHeaders(config.Header, std::move(refusedScheme));
  return svc->Do(req.value());
}

Error serviceImpl::handleResponse(webclient::Response* response, Config& config, bool& retryable,
                                  bool& tooLarge) const {
  // A retryable status is checked before any resume handling, so it leaves a kept partial as it
  // is.
  if (response == nullptr || response->Body == nullptr) {
    return Error::New("Failed to download. Response and body does not exist");
  }
  const int status = response->StatusCode;
  if (Counts(config.GetRetryableStatuses(), status)) {
    retryable = true;
    return Errorf("Failed to download. StatusCode %d", status);
  }
  std::optional<PartialBody> resumed, whole;
  // Without a ResumeFolder, 206 and 416 fall through to the success check and fail.
  if (!config.ResumeFolder.empty() && (status == 206 || status == 416)) {
    if (status == 206) resumed = Continued(config, *response);
    if (status == 416) whole = Complete(config, *response);
    // A part that does not continue ours: the next attempt starts afresh.
    if (!resumed && !whole) DiscardPartial(config.ResumeFolder, config.URL);
  }
  // Example: a 206 starting at 0 while 1000 bytes are kept discards the partial and fails here;
  // the next attempt then sends no Range.
  if (!resumed && !whole && SuccessStatuses().count(status) == 0) {
    return Errorf("Failed to download. StatusCode %d", status);
  }

  // The size limit holds for the whole file, kept bytes included: from the
  // announced length when there is one, else from the bytes as they come.
  const int64_t kept = resumed ? resumed->size : whole ? whole->size : 0;
  // -1 means no limit.
  const int64_t room = MaxBodyBytes(config.MaxSizeInMB);
  LimitedBody* limited = nullptr;
  if (room >= 0) {
    // A 416 that completes the partial carries no body, so only the kept bytes are checked.
    // Example: room 3 * kMiB - 1, kMiB kept and 2 * kMiB announced total 3 * kMiB and are refused.
    const int64_t announced = whole ? 0 : response->ContentLength;
    if (announced >= 0 && announced > room - kept) {
      tooLarge = true;
      if (resumed || whole) DiscardPartial(config.ResumeFolder, config.URL);
      // The min keeps kept + announced from overflowing.
      return SizeTooLarge(kept + std::min(announced, std::numeric_limits<int64_t>::max() - kept),
                          config.MaxSizeInMB);
    }
    if (!whole) {
      // Only the new bytes are counted, so their room is what the kept part leaves.
      auto body = std::make_unique<LimitedBody>(std::move(response->Body), room - kept);
      limited = body.get();
      response->Body = std::move(body);
    }
  }

  if (Error err = env->CreateDirs(config.DownloadLocation)) return err;
  if (config.FileName.empty()) generateFileName(config, *response);
  config.Logger()->Trace(config.TransactionID, "Received Response with status %s for url : %s", response->Status,
                         config.URL);
  // The kept partial already holds every byte; it only takes the final name.
  if (whole) return keepWhole(config, *whole);
  const Error err =
      config.ResumeFolder.empty() ? createFile(config, *response) : writeResumable(config, *response, resumed);
  // The limit's read error comes back as the copy error; here it is reported as SizeTooLarge
  // instead. Example: room 3 * kMiB - 1 stops at 3 * kMiB bytes, reported as 3MB.
  if (limited && limited->Exceeded()) {
    // What arrived of a body too large is of no use to a later attempt.
    tooLarge = true;
    if (!config.ResumeFolder.empty()) DiscardPartial(config.ResumeFolder, config.URL);
    return SizeTooLarge(kept + limited->BytesRead(), config.MaxSizeInMB);
  }
  return err;
}

Error serviceImpl::keepWhole(Config& config, const PartialBody& whole) const {
  // No body is read here, so receivedBytes stays unchanged.
  const std::string finalPath = config.DownloadLocation + "/" + config.FileName;
  // No digest was computed on the way: the validation reads the file.
  config.receivedDigest.clear();
  if (Error err = env->Rename(whole.path, finalPath)) {
    // A partial that cannot take the final name is discarded.
    DiscardPartial(config.ResumeFolder, config.URL);
    config.Logger()->Trace(config.TransactionID, "Failed to create File : %s with Error : %v", finalPath, err);
    return err;
  }
  // Resets the validator to empty once the partial has become the final file, as writeResumable
  // does after its rename.
  SaveValidator(config.ResumeFolder, config.URL, "");
  config.Logger()->Trace(config.TransactionID, "%d of bytes already kept for File : %s", whole.size, finalPath);
  return {};
}

std::string ServerFileName(std::string_view finalURL, std::string_view contentDisposition, bool keepOriginalName) {
  // A Content-Disposition name replaces the URL path as the source of the name and of the
  // extension.
  std::string text = webclient::StripQuery(finalURL);
  if (auto name = ContentDispositionFilename(contentDisposition); name) text = *name;

  std::string fileName;
  if (keepOriginalName) {
    fileName = LastElement(text);
    if (fileName.empty()) fileName = ".";
  } else {
    fileName = MD5Hex(finalURL) + Extension(text);
  }
  // A server never chooses a path: anything but one plain element becomes
  // the digest of the URL.
  if (!paths::IsPlainComponent(fileName)) fileName = MD5Hex(finalURL);
  // A name the file system refuses would fail only at the final rename,
  // after the whole transfer.
  return ShortenFileName(fileName);
}

void serviceImpl::generateFileName(Config& config, const webclient::Response& response) const {
  // Uses the URL of the request that got this reply.
  config.FileName =
      ServerFileName(response.Request.URL, response.Header.Get("Content-Disposition"), config.KeepOriginalName);
}

Error serviceImpl::createFile(Config& config, webclient::Response& response) const {
  const logger::LogPtr log = config.Logger();
  const std::string finalPath = config.DownloadLocation + "/" + config.FileName;

  // The body goes to a temporary file that takes the final name only once
  // it is complete.
  std::string tmpPath;
  Result<std::unique_ptr<env::WritableFile>> file = Error::New("no temporary name");
  // Up to 8 random names, each of 16 hex digits from 8 random bytes. kExclusive never reuses an
  // existing file; only EEXIST tries another name.
  for (int tries = 0; tries < 8; ++tries) {
    unsigned char rnd[8];
    RAND_bytes(rnd, sizeof rnd);
    std::string suffix;
    for (unsigned char b : rnd) {
      suffix += "0123456789abcdef"[b >> 4];
      suffix += "0123456789abcdef"[b & 15];
    }
    tmpPath = config.DownloadLocation + "/.download-" + suffix + ".part";
    file = env->NewWritableFile(tmpPath, env::WriteMode::kExclusive);
    if (file.ok() || env::ErrnoOf(file.error()) != EEXIST) break;
  }
  if (!file.ok()) {
    log->Trace(config.TransactionID, "Failed to create File : %s with Error : %v", finalPath, file.error());
    return file.error();
  }

  int64_t copied = 0;
  // Whatever went wrong, nothing of this attempt stays under any name.
  auto fail = [&](const Error& err, const char* what) {
    // The writer is released before its file is removed. Bytes received still count toward
    // UpstreamBytes.
    file.value().reset();
    (void)env->RemoveFile(tmpPath);
    config.receivedBytes += copied;
    log->Trace(config.TransactionID, what, finalPath, err);
    return err;
  };
  // The body is hashed as it arrives, so the validation never reads the
  // file back.
  BodyCopy copy;
  copy.write = [out = file.value().get()](std::string_view data) { return out->Append(data); };
  copy.hasher = BodyHasher(config);
  // CopyBody uses the announced length to copy a body known to fit in one block on this thread
  // alone.
  copy.expectedBytes = response.ContentLength;
  // Cleared before copying, so a failure leaves no digest of an earlier attempt.
  config.receivedDigest.clear();
  const Error copyErr = CopyBody(*response.Body, copy);
  copied = copy.copied;
  if (copyErr) return fail(copyErr, "Failed to copy File : %s with Error %v");
  if (Error err = file.value()->Close()) return fail(err, "Failed to copy File : %s with Error %v");
  // Zeroes copied, so a failing Rename does not count the same bytes twice through fail.
  const int64_t total = std::exchange(copied, 0);
  config.receivedBytes += total;
  if (Error err = env->Rename(tmpPath, finalPath)) return fail(err, "Failed to create File : %s with Error : %v");
  // CopyBody drops a hasher that failed, and a failing Sum leaves the digest empty; validate then
  // reads the file.
  if (copy.hasher) {
    auto sum = copy.hasher->Sum();
    if (sum.ok()) config.receivedDigest = sum.value();
  }
  log->Trace(config.TransactionID, "%d of bytes copied for File : %s", total, finalPath);
  return {};
}

Error serviceImpl::writeResumable(Config& config, webclient::Response& response,
                                  const std::optional<PartialBody>& resumed) const {
  const logger::LogPtr log = config.Logger();
  const std::string finalPath = config.DownloadLocation + "/" + config.FileName;
  const std::string& folder = config.ResumeFolder;
  const std::string partPath = PartialPath(folder, config.URL);

  // Only an identity body of a 200 with a validator can be continued later;
  // the side file goes first, so a crash never pairs old tag and new bytes.
  bool keepable = true;
  if (!resumed) {
    // An identity body of a 200 with a validator is the only one that can be continued later.
    const std::string validator =
        response.StatusCode == 200 && !response.Uncompressed ? ResumeValidator(response.Header) : "";
    keepable = !validator.empty();
    SaveValidator(folder, config.URL, "");
    (void)env->CreateDirs(folder);
    (void)env->NewWritableFile(partPath, env::WriteMode::kTruncate);
    // A validator that cannot be saved makes the body unkeepable.
    if (keepable && SaveValidator(folder, config.URL, validator)) keepable = false;
  }
  // Append mode puts a continued body right after the kept bytes.
  auto file = env->NewWritableFile(partPath, env::WriteMode::kAppend);
  if (!file.ok()) {
    DiscardPartial(folder, config.URL);
    log->Trace(config.TransactionID, "Failed to create File : %s with Error : %v", finalPath, file.error());
    return file.error();
  }

  int64_t copied = 0;
  auto fail = [&](const Error& err, const char* what) {
    file.value().reset();
    config.receivedBytes += copied;
    // What arrived stays for the next attempt unless it cannot be continued.
    if (!keepable) DiscardPartial(folder, config.URL);
    log->Trace(config.TransactionID, what, finalPath, err);
    return err;
  };
  // The body is hashed as it arrives, after the bytes kept before for a
  // continued one; nothing is read back once the file is whole.
  BodyCopy copy;
  copy.write = [out = file.value().get()](std::string_view data) { return out->Append(data); };
  copy.hasher = BodyHasher(config);
  if (resumed) {
    // Rereads the kept bytes ahead of the new ones, so the digest covers the whole file; env and
    // path are captured by value.
    copy.hashFirst = [env = env, path = partPath, size = resumed->size](checksum::Hasher& h) {
      return HashFileHead(*env, path, size, h);
    };
  }
  // Makes CopyBody write short blocks when bytes pause and flush what arrived before reporting a
  // read error.
  copy.keepReceived = keepable;
  copy.expectedBytes = response.ContentLength;
  config.receivedDigest.clear();
  const Error copyErr = CopyBody(*response.Body, copy);
  copied = copy.copied;
  if (copyErr) {
    if (copy.writeFailed) keepable = false;  // a full or failing disk: nothing worth keeping
    return fail(copyErr, "Failed to copy File : %s with Error %v");
  }
  keepable = false;  // from here on a failure leaves nothing to continue
  if (Error err = file.value()->Close()) return fail(err, "Failed to copy File : %s with Error %v");
  const int64_t total = std::exchange(copied, 0);
  config.receivedBytes += total;
  if (Error err = env->Rename(partPath, finalPath)) return fail(err, "Failed to create File : %s with Error : %v");
  // The completed file no longer stands for a partial of this URL.
  SaveValidator(folder, config.URL, "");
  if (copy.hasher) {
    auto sum = copy.hasher->Sum();
    if (sum.ok()) config.receivedDigest = sum.value();
  }
  log->Trace(config.TransactionID, "%d of bytes copied for File : %s", total, finalPath);
  return {};
}

Response serviceImpl::validate(Config& config) const {
  auto svc = checksum::GetService(config.CheckSumType);
  if (!svc.ok()) return Failed(svc.error(), ChecksumServiceCreationFailed, config);

  std::string expected = config.CheckSum;
  // With no CheckSum given, the expected value is fetched from "<URL>.<type name>" unless the type
  // is NONE.
  if (expected.empty() && !(config.CheckSumType == checksum::NONE())) {
    Response fetched = getCheckSumFromFile(config, expected);
    if (fetched.Error) return fetched;
  }

  const std::string path = paths::Join(config.DownloadLocation, config.FileName);
  Result<bool> valid = false;
  // A digest computed while receiving is compared directly; otherwise the whole file is read back
  // and hashed.
  if (!config.receivedDigest.empty()) {
    valid = checksum::MatchDigest(config.CheckSumType, config.receivedDigest, expected);
  } else {
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) return Failed(env::OsError("open", path, errno), FileReadingFailed, config);
    valid = svc.value()->Validate(in, expected);
  }
  if (!valid.ok() || !valid.value()) {
    Response r = Failed(valid.ok() ? Error::New("Checksum validation failed") : valid.error(),
                        ChecksumValidationFailed, config);
    std::error_code ec;
    // The refusal reports the size of the file on disk, or 0 when it cannot be read.
    const auto size = std::filesystem::file_size(path, ec);
    r.Size = ec ? 0 : static_cast<int64_t>(size);
    return r;
  }
  Response ok;
  ok.Destination = config.Destination();
  return ok;
}

Response serviceImpl::getCheckSumFromFile(Config& config, std::string& expected) const {
  // The checksum download uses a plain Config: no headers, mirrors, retries, resume folder or size
  // limit. Its bytes are not counted in the caller's UpstreamBytes.
  Config sumConfig;
  sumConfig.URL = strfmt::Format("%s.%s", config.URL, config.CheckSumType.Name);
  sumConfig.FileName = "checksumfile";
  sumConfig.DownloadLocation = config.DownloadLocation;
  sumConfig.TransactionID = config.TransactionID;
  sumConfig.CheckSum = config.CheckSum;
  sumConfig.KeepOriginalName = config.KeepOriginalName;
  sumConfig.CheckSumType = config.CheckSumType;
  Attempt a = downloadFile(sumConfig);
  if (a.resp.Error) return a.resp;

  const std::string path = sumConfig.DownloadLocation + "/checksumfile";
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) return Failed(env::OsError("open", path, errno), FileReadingFailed, config);
  std::ostringstream content;
  // The whole file, untrimmed, becomes the expected value.
  content << in.rdbuf();
  if (in.bad()) return Failed(Errorf("read %s: input/output error", path), FileReadingFailed, config);
  expected = content.str();
  return {};
}

}  // namespace http

Error SizeTooLarge(int64_t bytes, int64_t maxSizeInMB) {
  // Integer division rounds down. Example: 3 * kMiB - 1 bytes are reported as 2MB.
  return Errorf("download package size is %dMB, MaxAllowed size is %dMB", bytes / kMiB, maxSizeInMB);
}

ServicePtr GetDownloader(const webclient::ClientConfig& config, env::EnvPtr env) {
  // Always the TLS client type; downloadFileWithoutProxy builds its direct client with this same
  // type.
  return std::make_shared<http::serviceImpl>(webclient::GetClientServiceByType(webclient::TLSClientType, config),
                                             config, webclient::TLSClientType, std::move(env));
}

}  // namespace fenwary::downloader
