/*
 * Decides which HTTP client a caller gets: the given one, unchanged, unless both the environment
 * switch and the config turn tracing on. Then only type "xray" is accepted. Any other type, or any
 * exception, becomes an error result.
 */
#include "common/webclient/tracing.h"

#include <cstdlib>
#include <exception>

#include "common/runtime/strfmt.h"
#include "common/webclient/client.h"

namespace fenwary::webclient::tracing {
namespace {

bool TracingEnabled() {
  const char* v = std::getenv("TRACING_ENABLED");
  if (v == nullptr) return false;
  std::string s(v);
  for (char& c : s) {
    // ASCII-only lowering, so "TRUE" and "True" both compare equal to "true".
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s == "true";
}

}  // namespace

Result<std::shared_ptr<client::HTTPClient>> HTTPClient(std::shared_ptr<const Config> config,
                                                       std::shared_ptr<client::HTTPClient> client) {
  try {
    // With the switch off, the config is never read, so an invalid type is not reported.
    if (!TracingEnabled()) return client;
    if (config == nullptr || !config->Enabled) return client;
    if (config->Type != "xray") return Errorf("tracing type %s is not a valid option", config->Type);
    // No tracing transport is built in: requests go out untraced.
    return client;
  } catch (const std::exception& e) {
    return Errorf("panic occurred: %v", std::string(e.what()));
  } catch (...) {
    return Errorf("panic occurred: %v", std::string("unknown"));
  }
}

}  // namespace fenwary::webclient::tracing
