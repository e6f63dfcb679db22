/*
 * Gives the gateway records their three outward forms. JSON is encoded through JsonWriter with
 * helpers that skip empty values, and decoded through nlohmann::json with per-field getters. The
 * "{a b}" and "{A:a B:b}" texts are built with Fields. Decoding first parses the text into an
 * object, then runs a record-specific decode step. When that step fails, the result keeps the
 * partly filled record together with the error.
 */
#include "apimodel/gateway/records.h"

#include <nlohmann/json.hpp>

#include <charconv>

#include "common/runtime/json_decode.h"
#include "common/runtime/json_text.h"
#include "common/runtime/strfmt.h"

namespace fenwary::gateway {
namespace {

using nlohmann::json;

// Builds "{a b}" and "{A:a B:b}" renderings side by side.
class Fields {
 public:
  // The opening brace lets Add test for out_.size() > 1 to tell whether a separator space is
  // needed. For example, adding a then b gives "{a b}".
  explicit Fields(bool named) : named_(named) { out_ += '{'; }
  template <class T>
  Fields& Add(std::string_view name, const T& v) {
    if (out_.size() > 1) out_ += ' ';
    if (named_) {
      out_.append(name);
      out_ += ':';
      // Named mode renders the value as %+v does, so nested records show their field names too;
      // unnamed mode renders it as %v.
      strfmt::Render(out_, v, strfmt::Spec{'v', true});
    } else {
      strfmt::Render(out_, v, strfmt::Spec{'v', false});
    }
    return *this;
  }
  // Moves the text out, so a Fields object is meant for a single rendering.
  std::string Done() {
    out_ += '}';
    return std::move(out_);
  }

 private:
  bool named_;
  std::string out_;
};

// An empty text writes neither key nor value, and OptInt does the same for 0.
void OptString(JsonWriter& w, std::string_view key, const std::string& v) {
  if (v.empty()) return;
  w.Key(key);
  w.String(v);
}
void OptInt(JsonWriter& w, std::string_view key, int64_t v) {
  if (v == 0) return;
  w.Key(key);
  w.Int(v);
}
// Always writes the key, even for a zero Time.
void TimeField(JsonWriter& w, std::string_view key, const Time& t) {
  w.Key(key);
  w.String(t.RFC3339Nano());
}

// Decoding: a missing key or null leaves the field as it is.
constexpr auto kWording = jsondecode::Wording::kUnmarshal;

// A missing key and an explicit null both come back as the same null value, so the decoders treat
// them alike. The function-static null keeps the returned reference valid.
const json& At(const json& o, std::string_view key) {
  static const json kNull;
  auto it = o.find(key);
  return it == o.end() ? kNull : *it;
}

// Each overload picks the jsondecode reader for the field's C++ type. kWording is passed through
// for the error messages.
Error Get(const json& o, std::string_view key, std::string& out) {
  return jsondecode::String(At(o, key), key, out, kWording);
}
Error Get(const json& o, std::string_view key, int64_t& out) { return jsondecode::Int(At(o, key), key, out, kWording); }
Error Get(const json& o, std::string_view key, bool& out) { return jsondecode::Bool(At(o, key), key, out, kWording); }
Error Get(const json& o, std::string_view key, Time& out) { return jsondecode::Time(At(o, key), key, out, kWording); }

// Parses `text` as one JSON object (null gives an empty object).
Result<json> ParseObject(std::string_view text) {
  // Passing false for allow_exceptions makes malformed text produce a discarded value instead of
  // throwing.
  json j = json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return Errorf("invalid JSON: %s", text);
  // The text "null" decodes as an empty object, so every field keeps its default.
  if (j.is_null()) return json::object();
  // Arrays and scalars are rejected, and the error names their JSON type.
  if (!j.is_object()) return Errorf("json: cannot unmarshal %s into an object", j.type_name());
  return j;
}

// Reads fields in declaration order and stops at the first wrong-typed value. Fields before it
// keep their decoded values, and later fields stay unchanged. The order of keys in the input does
// not matter, because each read is a key lookup.
Error Decode(const json& o, PackageDetails& p) {
  Error e;
  if ((e = Get(o, "checksum", p.Checksum))) return e;
  if ((e = Get(o, "hashAlgorithm", p.HashAlgorithm))) return e;
  if ((e = Get(o, "requestedURL", p.RequestedURL))) return e;
  if ((e = Get(o, "filename", p.Filename))) return e;
  if ((e = Get(o, "fileSizeInBytes", p.FileSizeInBytes))) return e;
  if ((e = Get(o, "fileLocation", p.FileLocation))) return e;
  if ((e = Get(o, "downloadTimeStampUTC", p.DownloadTimeStampUTC))) return e;
  if ((e = Get(o, "lastAccessedTimeStampUTC", p.LastAccessedTimeStampUTC))) return e;
  if ((e = Get(o, "status", p.Status))) return e;
  if ((e = Get(o, "downloadRetryCount", p.DownloadRetryCount))) return e;
  if ((e = Get(o, "serveCount", p.ServeCount))) return e;
  if ((e = Get(o, "deleted", p.Deleted))) return e;
  if ((e = Get(o, "errorCode", p.ErrorCode))) return e;
  if ((e = Get(o, "httpStatus", p.HTTPStatus))) return e;
  if ((e = Get(o, "errorMessage", p.ErrorMessage))) return e;
  if ((e = Get(o, "headers", p.Headers))) return e;
  return Get(o, "downloadPath", p.DownloadPath);
}

Error Decode(const json& o, ClientDetails& c) {
  if (auto e = Get(o, "endpointID", c.EndpointId)) return e;
  // The statistics are read as a JSON string holding encoded ClientStatistics, not as a nested
  // object.
  return Get(o, "statistics", c.Statistics);
}

// A missing or null list leaves `out` as it was, while an array replaces its contents. A null
// element becomes a default record. For example, [{"status":"Downloaded"},null] gives two records,
// the second all defaults. A non-object element fails, leaving `out` with the elements decoded
// before it.
template <class T>
Error DecodeList(const json& o, std::string_view key, std::vector<T>& out) {
  const json& list = At(o, key);
  if (list.is_null()) return {};
  if (!list.is_array()) return jsondecode::TypeError(list, key, "array", kWording);
  out.clear();
  for (const auto& el : list) {
    T v;
    if (!el.is_null()) {
      if (!el.is_object()) return jsondecode::TypeError(el, key, "object", kWording);
      if (auto e = Decode(el, v)) return e;
    }
    out.push_back(std::move(v));
  }
  return {};
}

// A parse failure returns only the error. A decode failure returns the partly filled value
// together with the error, which is what GetStatistics relies on.
template <class T, class F>
Result<T> FromText(std::string_view text, F decode) {
  auto j = ParseObject(text);
  if (!j.ok()) return j.error();
  T v;
  if (auto e = decode(j.value(), v)) return Result<T>(std::move(v), e);
  return v;
}

}  // namespace

// ---- PackageDetails ----

static std::string PackageFields(const PackageDetails& p, bool named) {
  // The order of the Add calls matches the struct's field order, and both text forms follow it.
  return Fields(named)
      .Add("Checksum", p.Checksum)
      .Add("HashAlgorithm", p.HashAlgorithm)
      .Add("RequestedURL", p.RequestedURL)
      .Add("Filename", p.Filename)
      .Add("FileSizeInBytes", p.FileSizeInBytes)
      .Add("FileLocation", p.FileLocation)
      .Add("DownloadTimeStampUTC", p.DownloadTimeStampUTC)
      .Add("LastAccessedTimeStampUTC", p.LastAccessedTimeStampUTC)
      .Add("Status", p.Status)
      .Add("DownloadRetryCount", p.DownloadRetryCount)
      .Add("ServeCount", p.ServeCount)
      .Add("Deleted", p.Deleted)
      .Add("ErrorCode", p.ErrorCode)
      .Add("HTTPStatus", p.HTTPStatus)
      .Add("ErrorMessage", p.ErrorMessage)
      .Add("Headers", p.Headers)
      .Add("DownloadPath", p.DownloadPath)
      .Done();
}

std::string PackageDetails::ToString() const { return PackageFields(*this, false); }
std::string PackageDetails::ToStringFields() const { return PackageFields(*this, true); }

// Keys follow the field order. Both time stamps are written even when unset, and "deleted" appears
// only when true.
void PackageDetails::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  OptString(w, "checksum", Checksum);
  OptString(w, "hashAlgorithm", HashAlgorithm);
  OptString(w, "requestedURL", RequestedURL);
  OptString(w, "filename", Filename);
  OptInt(w, "fileSizeInBytes", FileSizeInBytes);
  OptString(w, "fileLocation", FileLocation);
  TimeField(w, "downloadTimeStampUTC", DownloadTimeStampUTC);
  TimeField(w, "lastAccessedTimeStampUTC", LastAccessedTimeStampUTC);
  OptString(w, "status", Status);
  OptInt(w, "downloadRetryCount", DownloadRetryCount);
  OptInt(w, "serveCount", ServeCount);
  if (Deleted) {
    w.Key("deleted");
    w.Bool(true);
  }
  OptString(w, "errorCode", ErrorCode);
  OptInt(w, "httpStatus", HTTPStatus);
  OptString(w, "errorMessage", ErrorMessage);
  OptString(w, "headers", Headers);
  OptString(w, "downloadPath", DownloadPath);
  w.EndObject();
}

std::string PackageDetails::ToJSON() const {
  JsonWriter w;
  WriteJSON(w);
  return w.Take();
}

Result<PackageDetails> PackageDetails::FromJSON(std::string_view text) {
  return FromText<PackageDetails>(text, [](const json& o, PackageDetails& v) { return Decode(o, v); });
}

// ---- ClientStatistics ----

std::string ClientStatistics::ToString() const {
  // The names are ignored here because Fields(false) never writes them.
  return Fields(false).Add("", TotalBytesServed).Add("", LastRequestedTimeStampUTC).Done();
}
std::string ClientStatistics::ToStringFields() const {
  return Fields(true)
      .Add("TotalBytesServed", TotalBytesServed)
      .Add("LastRequestedTimeStampUTC", LastRequestedTimeStampUTC)
      .Done();
}

void ClientStatistics::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  // Written even when 0, unlike the OptInt fields elsewhere.
  w.Key("totalBytesServed");
  w.Int(TotalBytesServed);
  TimeField(w, "lastRequestedTimeStampUTC", LastRequestedTimeStampUTC);
  w.EndObject();
}

std::string ClientStatistics::ToJSON() const {
  JsonWriter w;
  WriteJSON(w);
  return w.Take();
}

Result<ClientStatistics> ClientStatistics::FromJSON(std::string_view text) {
  return FromText<ClientStatistics>(text, [](const json& o, ClientStatistics& v) -> Error {
    if (auto e = Get(o, "totalBytesServed", v.TotalBytesServed)) return e;
    return Get(o, "lastRequestedTimeStampUTC", v.LastRequestedTimeStampUTC);
  });
}

// ---- ClientDetails ----

Result<ClientStatistics> ClientDetails::GetStatistics() const {
  // Parses the stored text afresh on each call; nothing is cached between calls.
  return ClientStatistics::FromJSON(Statistics);
}

Error ClientDetails::SetStatistics(const ClientStatistics& values) {
  // The writer cannot fail for these value types, so the field always changes.
  Statistics = values.ToJSON();
  return {};
}

std::string ClientDetails::ToString() const {
  // Statistics prints as its raw JSON text.
  return Fields(false).Add("", EndpointId).Add("", Statistics).Done();
}
std::string ClientDetails::ToStringFields() const {
  return Fields(true).Add("EndpointId", EndpointId).Add("Statistics", Statistics).Done();
}

void ClientDetails::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  OptString(w, "endpointID", EndpointId);
  // An empty Statistics text leaves the key out entirely.
  OptString(w, "statistics", Statistics);
  w.EndObject();
}

std::string ClientDetails::ToJSON() const {
  JsonWriter w;
  WriteJSON(w);
  return w.Take();
}

Result<ClientDetails> ClientDetails::FromJSON(std::string_view text) {
  return FromText<ClientDetails>(text, [](const json& o, ClientDetails& v) { return Decode(o, v); });
}

// ---- PackageStatus ----

std::string PackageStatus::ToString() const {
  return Fields(false).Add("", Status).Add("", Code).Add("", Message).Done();
}
std::string PackageStatus::ToStringFields() const {
  return Fields(true).Add("Status", Status).Add("Code", Code).Add("Message", Message).Done();
}

void PackageStatus::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  OptString(w, "status", Status);
  OptInt(w, "code", Code);
  OptString(w, "message", Message);
  w.EndObject();
}

std::string PackageStatus::ToJSON() const {
  JsonWriter w;
  WriteJSON(w);
  return w.Take();
}

void PackageStatus::AppendJSON(std::string& out, std::string_view status, int64_t code,
                               std::string_view message) {
  // Members as WriteJSON writes them: empty ones left out, HTML escaped.
  out += '{';
  // Tracks whether a member has been written, so that a comma goes before every member but the
  // first. For example, status "", code 404 and message "x" give {"code":404,"message":"x"}.
  bool first = true;
  auto key = [&](std::string_view quotedKey) {
    if (!first) out += ',';
    first = false;
    out.append(quotedKey);
  };
  if (!status.empty()) {
    key("\"status\":");
    // Passing true matches the escaping JsonWriter applies by default, so the output equals
    // ToJSON's byte for byte.
    jsontext::AppendString(out, status, true);
  }
  if (code != 0) {
    key("\"code\":");
    char buf[24];
    // 24 bytes holds any int64 in decimal.
    out.append(buf, std::to_chars(buf, buf + sizeof buf, code).ptr);
  }
  if (!message.empty()) {
    key("\"message\":");
    jsontext::AppendString(out, message, true);
  }
  out += '}';
}

Result<PackageStatus> PackageStatus::FromJSON(std::string_view text) {
  return FromText<PackageStatus>(text, [](const json& o, PackageStatus& v) -> Error {
    if (auto e = Get(o, "status", v.Status)) return e;
    if (auto e = Get(o, "code", v.Code)) return e;
    return Get(o, "message", v.Message);
  });
}

// ---- Statistics ----

std::string Statistics::ToString() const {
  return Fields(false)
      .Add("", DownloadFolderSizeInBytes)
      .Add("", HostedPackages)
      .Add("", BlacklistedPackages)
      .Add("", ClientStats)
      .Done();
}
std::string Statistics::ToStringFields() const {
  return Fields(true)
      .Add("DownloadFolderSizeInBytes", DownloadFolderSizeInBytes)
      .Add("HostedPackages", HostedPackages)
      .Add("BlacklistedPackages", BlacklistedPackages)
      .Add("ClientStats", ClientStats)
      .Done();
}

void Statistics::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  OptInt(w, "downloadFolderSizeInBytes", DownloadFolderSizeInBytes);
  // An empty vector leaves its key out, so a record with nothing set encodes as "{}". Each element
  // writes itself through the same writer, which places the commas between them.
  auto list = [&w](std::string_view key, const auto& items) {
    if (items.empty()) return;
    w.Key(key);
    w.BeginArray();
    for (const auto& it : items) it.WriteJSON(w);
    w.EndArray();
  };
  list("hostedPackages", HostedPackages);
  list("blacklistedPackages", BlacklistedPackages);
  list("clientStats", ClientStats);
  w.EndObject();
}

std::string Statistics::ToJSON() const {
  JsonWriter w;
  WriteJSON(w);
  return w.Take();
}

Result<Statistics> Statistics::FromJSON(std::string_view text) {
  return FromText<Statistics>(text, [](const json& o, Statistics& v) -> Error {
    if (auto e = Get(o, "downloadFolderSizeInBytes", v.DownloadFolderSizeInBytes)) return e;
    // Lists are decoded in key order after the folder size. A failure in one list leaves the later
    // lists untouched.
    if (auto e = DecodeList(o, "hostedPackages", v.HostedPackages)) return e;
    if (auto e = DecodeList(o, "blacklistedPackages", v.BlacklistedPackages)) return e;
    return DecodeList(o, "clientStats", v.ClientStats);
  });
}

// ---- Transaction ----

std::string Transaction::ToString() const { return Fields(false).Add("", TransactionID).Done(); }
std::string Transaction::ToStringFields() const {
  return Fields(true).Add("TransactionID", TransactionID).Done();
}

void Transaction::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  // This key is written even when TransactionID is empty.
  w.Key("transactionID");
  w.String(TransactionID);
  w.EndObject();
}

std::string Transaction::ToJSON() const {
  JsonWriter w;
  WriteJSON(w);
  return w.Take();
}

Result<Transaction> Transaction::FromJSON(std::string_view text) {
  return FromText<Transaction>(text, [](const json& o, Transaction& v) {
    // Other keys are ignored, and a missing key leaves the identifier empty.
    return Get(o, "transactionID", v.TransactionID);
  });
}

}  // namespace fenwary::gateway
