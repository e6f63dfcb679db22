/*
 * Holds the checksum-name check, the filtering of client headers into a download request, the JSON
 * round trip of the header map and the fill-in of empty download paths. MapTOString writes through
 * the gateway's JsonWriter and StringTOMap reads the same shape back with nlohmann's non-throwing
 * parser, so text from the one is accepted by the other. UpdateEmptyDownloadPath is published as a
 * replaceable function variable bound to the unnamed-namespace implementation, like the probes.
 * ApplyHeaders reads the live configuration for its extra excluded names.
 */
#include "src/utils/utils.h"

#include <nlohmann/json.hpp>

#include <cctype>

#include "apimodel/gateway/json_writer.h"
#include "common/runtime/paths.h"
#include "common/runtime/strfmt.h"
#include "common/runtime/text.h"
#include "src/model/config.h"

namespace fenwary::utils {
namespace {

using text::EqualFold;

// True for the empty string as well as for all-whitespace text; the cast to unsigned char keeps
// std::isspace defined for negative char values.
bool IsBlank(std::string_view s) {
  for (char c : s) {
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Takes the vector by value and returns the changed copy, so the caller's records stay untouched.
// Example: downloadPath "/d", a record with DownloadPath "" and FileLocation "a.deb" leaves with
// FileLocation paths::Join("/d", "a.deb") and DownloadPath "/d"; a record whose FileLocation is
// blank keeps a blank DownloadPath.
std::vector<gateway::PackageDetails> updateEmptyDownloadPath(const std::string& downloadPath,
                                                             std::vector<gateway::PackageDetails> packages) {
  for (auto& p : packages) {
    if (IsBlank(p.DownloadPath) && !IsBlank(p.FileLocation)) {
      p.FileLocation = paths::Join(downloadPath, p.FileLocation);
      p.DownloadPath = downloadPath;
    }
  }
  return packages;
}

}  // namespace

Result<checksum::Type> ValidateChecksumAlgo(std::string_view name) {
  if (EqualFold(name, checksum::MD5().Name)) return checksum::MD5();
  if (EqualFold(name, checksum::SHA1().Name)) return checksum::SHA1();
  if (EqualFold(name, checksum::SHA256().Name)) return checksum::SHA256();
  if (name.empty() || EqualFold(name, checksum::NONE().Name)) return checksum::NONE();
  return Errorf("unsupported checksum type: %s", name);
}

void ApplyHeaders(std::map<std::string, std::string>& header, const Headers& headers) {
  // The gateway's own request headers name the client (its machine and
  // host) and the package: none of a mirror's business.
  static constexpr std::string_view kGatewayHeaders[] = {"url",        "checksumType", "checksumValue",
                                                         "endpointID", "hostName",     "forceDownload"};
  // Fetched once before the loop, so every header in this call is checked against the same
  // PrimaryHeaders list.
  const model::ConfigPtr cfg = model::SafeConfig().Get();
  for (const auto& [name, values] : headers) {
    bool primary = false;
    for (std::string_view own : kGatewayHeaders) primary = primary || EqualFold(name, own);
    for (const auto& p : cfg->PrimaryHeaders) {
      if (EqualFold(name, p)) {
        primary = true;
        break;
      }
    }
    if (primary) continue;
    // A header with an empty value list writes nothing, and an entry already in `header` under the
    // same name is overwritten.
    for (const auto& v : values) header[name] = v;
  }
}

// std::map iterates in ascending key order, which gives the sorted names; an empty map becomes {}
// and a name with no values gets [].
Result<std::string> MapTOString(const Headers& headers) {
  gateway::JsonWriter w;
  w.BeginObject();
  for (const auto& [name, values] : headers) {
    w.Key(name);
    w.BeginArray();
    for (const auto& v : values) w.String(v);
    w.EndArray();
  }
  w.EndObject();
  return w.Take();
}

Result<std::string> MapTOString(const Headers* headers) {
  // StringTOMap turns this "null" into an empty map, so an absent map comes back empty rather than
  // absent.
  if (headers == nullptr) return std::string("null");
  return MapTOString(*headers);
}

Result<Headers> StringTOMap(std::string_view text) {
  // Every failure carries the whole input text and the specific reason.
  auto fail = [&](const std::string& why) {
    return Errorf("failed to unmarshal the headers: %s with error %v", text, Error::New(why));
  };
  // With exceptions disabled, malformed input yields a discarded value instead of throwing; empty
  // text is discarded too, hence its own message.
  nlohmann::json j = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) {
    return fail(text.empty() ? "unexpected end of JSON input" : "invalid JSON");
  }
  Headers out;
  if (j.is_null()) return out;
  if (!j.is_object()) return fail(std::string("cannot unmarshal ") + j.type_name() + " into a header map");
  for (const auto& [name, values] : j.items()) {
    // The entry is created before the value is checked, so {"X": null} gives X with an empty list.
    auto& list = out[name];
    if (values.is_null()) continue;
    if (!values.is_array()) return fail(std::string("cannot unmarshal ") + values.type_name() + " into a list of values");
    for (const auto& v : values) {
      // A null inside the array becomes an empty string: ["a", null] gives {"a", ""}.
      if (v.is_null()) {
        list.emplace_back();
      } else if (v.is_string()) {
        list.push_back(v.get<std::string>());
      } else {
        // Numbers, booleans, arrays and objects as values fail the whole call; no partial map is
        // returned.
        return fail(std::string("cannot unmarshal ") + v.type_name() + " into a header value");
      }
    }
  }
  return out;
}

// Bound during static initialisation; tests replace it with their own function.
std::function<std::vector<gateway::PackageDetails>(const std::string&, std::vector<gateway::PackageDetails>)>
    UpdateEmptyDownloadPath = updateEmptyDownloadPath;

}  // namespace fenwary::utils
