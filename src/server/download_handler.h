// The "/download/" handler: a client names a package by its upstream URL and
// checksum in request headers and is redirected to the file, told that it is
// being downloaded, refused, or has its download started.
//
// The handler keeps no state; it works with the services the server hands
// it (configuration, download manager, checksum service, error reporter,
// local database, probe executor), never with the server object.
// Downloads run on the download manager's bounded executor
// (StartDownload) and the client's request-time stamp on its background
// tasks, with copies of what they need, so nothing of the request is used
// after the reply. Safe from any number of request
// threads.
#pragma once

#include <string>

#include "common/runtime/error.h"
#include "src/server/http_message.h"
#include "src/server/http_server.h"
#include "src/utils/utils.h"

namespace fenwary::server {

// The handler plugged into HTTPServer::download.
void download(const DownloadServices& s, ResponseWriter& w, const Request& r);

// The required headers: url, endpointID and hostName, and a checksum value
// unless the type is NONE.
Error validateDownloadRequestHeaders(const std::string& url, const std::string& endpointID,
                                     const std::string& hostName, const std::string& checksumType,
                                     const std::string& checksumValue);

// Size probe and free-space check, then the start of the download; replies
// 404 with `status` when the download was started.
void downloadWithSizeCheck(const DownloadServices& s, const std::string& url, const std::string& checksumValue,
                           const std::string& checksumType, const std::string& endpointID,
                           const std::string& status, ResponseWriter& w, const Request& r);

// Stamps the client's last request time in the local database from a
// background task (failures are logged "ErrClientStats"); requests of one
// client waiting for the same write share it.
void RecordRequestTime(const DownloadServices& s, const std::string& endpointID);

// The request headers that travel with a download (stored with the package
// and forwarded upstream): names in canonical form, values in arrival order,
// without those that downloadmanager::ForwardedUpstream keeps back.
utils::Headers DownloadRequestHeaders(const Request& r);

// The Location of a redirect to a served file: "/file/" + `fileLocation` in
// clean form, percent-encoded where a URL path needs it.
std::string FileRedirectLocation(const std::string& location);

}  // namespace fenwary::server
