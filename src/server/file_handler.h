// The "/file/" handler: serves a file of the download directory to a client
// that was redirected there, with ranges and validators when enabled, and
// counts the bytes for the client's statistics.
//
// It works with the services the server hands it, never with the server
// object. Not changed while serving; copies are cheap and may outlive the
// server (they keep what they point to alive). Safe from any number of
// request threads.
#pragma once

#include <memory>
#include <string_view>

#include "common/logger/log.h"
#include "common/runtime/env.h"
#include "src/model/config.h"
#include "src/server/client_stats.h"
#include "src/server/http_message.h"

namespace fenwary::cache {
class CacheDb;
}

namespace fenwary::server {

struct FileServices {
  model::ConfigPtr Cfg;
  logger::LogPtr Logger;
  ClientStats Stats;
  // Names the checksum of a served package for its entity tag; without it
  // tags come from size and modification time.
  std::shared_ptr<cache::CacheDb> Catalogue;
  // Opens the files served; null: the real file system.
  env::EnvPtr Env;

  // True when `path` lies in the download directory; a refusal is logged.
  bool isResourceAccessAllowed(std::string_view path) const;
};

// The handler on the "/file/" route.
void ServeFile(const FileServices& s, ResponseWriter& w, const Request& r);

}  // namespace fenwary::server
