// The HTTP implementation of the download service (`downloader::http`).
// See downloader.h for the contract; this header exposes the service record
// and its status tables for the factory and for tests.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/downloader/downloader.h"
#include "common/downloader/resume.h"
#include "common/runtime/env.h"
#include "common/webclient/webclient.h"

namespace fenwary::downloader::http {

// {200, 201, 204}
const std::set<int>& SuccessStatuses();
// {305, 401, 403, 407, 504}: statuses that count as a proxy failure.
const std::set<int>& proxyErrorStatus();

// The "filename" parameter of a "Content-Disposition" value (RFC 2183, with
// RFC 2231 "filename*" decoding); none when the value does not parse or the
// parameter is absent or empty.
std::optional<std::string> ContentDispositionFilename(std::string_view value);

// The name a download is kept under, from the URL that answered and its
// "Content-Disposition": one plain path element of at most
// kMaxFileNameBytes bytes, whatever the server sends.
std::string ServerFileName(std::string_view finalURL, std::string_view contentDisposition, bool keepOriginalName);

class serviceImpl final : public Service {
 public:
  serviceImpl(webclient::HTTPClientServicePtr client, webclient::ClientConfig clientConf,
              webclient::ClientType clientType, env::EnvPtr env = env::Env::Default());

  Response Download(Config& config) override;

 private:
  struct Attempt {
    Response resp;
    bool requestFailed = false;    // sending failed or a proxy failure ended it
    bool retryableStatus = false;  // failed with a retryable status
  };

  Attempt download(Config& config) const;
  Attempt downloadFile(Config& config) const;
  Result<webclient::ResponsePtr> downloadFileWithoutProxy(Config& config, std::shared_ptr<bool> refusedScheme) const;
  // `tooLarge`: the body runs past config.MaxSizeInMB.
  Error handleResponse(webclient::Response* response, Config& config, bool& retryable, bool& tooLarge) const;
  void generateFileName(Config& config, const webclient::Response& response) const;
  Error createFile(Config& config, webclient::Response& response) const;
  // The body into the partial of config.ResumeFolder (appended when
  // `resumed`), renamed to the file once complete.
  Error writeResumable(Config& config, webclient::Response& response,
                       const std::optional<PartialBody>& resumed) const;
  // The partial that already holds the whole body, renamed to the file.
  Error keepWhole(Config& config, const PartialBody& whole) const;
  Response validate(Config& config) const;
  Response getCheckSumFromFile(Config& config, std::string& expected) const;

  const webclient::HTTPClientServicePtr client;
  const webclient::ClientConfig clientConf;
  const webclient::ClientType clientType;
  // Creates, writes, renames and removes the downloaded files.
  const env::EnvPtr env;
};

}  // namespace fenwary::downloader::http
