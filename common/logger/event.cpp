/*
 * Implements the JSON object encoder and the two renderings of each log record. ObjectEncoder
 * appends comma-separated members to a caller's string and tracks only whether a comma is due; a
 * nested object gets a fresh encoder over the same buffer. Records write string members through
 * AddIf, so empty strings are dropped. Both renderings walk Event::Data in key order, so output is
 * repeatable. LogContent::ToJSON wraps Event and Resource in their record forms and falls back to
 * the non-JSON ToStringFields text when an embedded marshaler throws.
 */
#include "common/logger/event.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <vector>

#include "common/runtime/json_text.h"

namespace fenwary::logger {
namespace {

// Writes the members of one object; used by the record forms.
void AddIf(ObjectEncoder& enc, std::string_view key, const std::string& v) {
  // Empty strings are omitted rather than written as "".
  if (!v.empty()) enc.AddString(key, v);
}

// Pointers into the map avoid copying values, and they stay valid only while the map is unchanged.
// Sorting by key makes the output order independent of the hash order.
std::vector<const std::pair<const std::string, DataValue>*> SortedData(
    const std::unordered_map<std::string, DataValue>& data) {
  std::vector<const std::pair<const std::string, DataValue>*> items;
  items.reserve(data.size());
  for (const auto& kv : data) items.push_back(&kv);
  std::sort(items.begin(), items.end(), [](auto* a, auto* b) { return a->first < b->first; });
  return items;
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s, bool htmlSafe) {
  // from marks where this literal starts, so only it is rescanned and rewritten, never earlier
  // content of out.
  const size_t from = out.size();
  jsontext::AppendString(out, s, htmlSafe);
  // JSON lets DEL stand as it is; a log line shows it like the other controls.
  if (std::memchr(out.data() + from, 0x7f, out.size() - from) == nullptr) return;
  std::string escaped;
  escaped.reserve(out.size() - from + 8);
  for (size_t i = from; i < out.size(); ++i) {
    if (out[i] == 0x7f) {
      escaped += "\\u007f";
    } else {
      escaped += out[i];
    }
  }
  out.resize(from);
  out += escaped;
}

void ObjectEncoder::AddKey(std::string_view key) {
  // needComma_ starts false in each encoder, so the first member has no leading comma and every
  // later one does.
  if (needComma_) out_ += ',';
  needComma_ = true;
  AppendJSONString(out_, key, html_);
  out_ += ':';
}

void ObjectEncoder::OpenObject(std::string_view key) {
  AddKey(key);
  out_ += '{';
}

void ObjectEncoder::AddString(std::string_view key, std::string_view value) {
  AddKey(key);
  AppendJSONString(out_, value, html_);
}

void ObjectEncoder::AddInt64(std::string_view key, int64_t value) {
  AddKey(key);
  char buf[24];
  // 24 bytes hold the longest int64, the 20 characters of its minimum with the sign.
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, r.ptr);
}

void ObjectEncoder::AddFloat64(std::string_view key, double value) {
  if (!std::isfinite(value)) {
    // JSON has no NaN or infinities; write them as text.
    AddString(key, std::isnan(value) ? "NaN" : (value > 0 ? "+Inf" : "-Inf"));
    return;
  }
  AddKey(key);
  char buf[32];
  // to_chars without a format writes the shortest text that reads back to the same double.
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, r.ptr);
}

void ObjectEncoder::AddBool(std::string_view key, bool value) {
  AddKey(key);
  out_ += value ? "true" : "false";
}

void ObjectEncoder::AddNull(std::string_view key) {
  AddKey(key);
  out_ += "null";
}

void ObjectEncoder::AddTime(std::string_view key, const Time& t) { AddString(key, t.RFC3339Nano()); }

void ObjectEncoder::AddRawJSON(std::string_view key, std::string_view json) {
  AddKey(key);
  // The text is appended with no check, so it must already be one complete JSON value.
  out_.append(json);
}

DataValue DataValue::RawJSON(std::string json) {
  DataValue v;
  v.v_ = Raw{std::move(json)};
  return v;
}

bool DataValue::IsNull() const {
  // A null marshaler pointer counts as null, as an empty value does, so Event::MarshalLogObject
  // skips both.
  if (std::holds_alternative<std::monostate>(v_)) return true;
  if (auto* o = std::get_if<std::shared_ptr<const ObjectMarshaler>>(&v_)) return *o == nullptr;
  return false;
}

void DataValue::AddTo(ObjectEncoder& enc, std::string_view key) const {
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::monostate>) {
          enc.AddNull(key);
        } else if constexpr (std::is_same_v<V, std::string>) {
          enc.AddString(key, v);
        } else if constexpr (std::is_same_v<V, int64_t>) {
          enc.AddInt64(key, v);
        } else if constexpr (std::is_same_v<V, double>) {
          enc.AddFloat64(key, v);
        } else if constexpr (std::is_same_v<V, bool>) {
          enc.AddBool(key, v);
        } else if constexpr (std::is_same_v<V, std::shared_ptr<const ObjectMarshaler>>) {
          if (v) {
            enc.AddObject(key, *v);
          } else {
            enc.AddNull(key);
          }
        } else {
          // The raw text is written as is. An empty string would leave a key without a value, so
          // it becomes null.
          enc.AddRawJSON(key, v.json.empty() ? std::string_view("null") : std::string_view(v.json));
        }
      },
      v_);
}

void Error::MarshalLogObject(ObjectEncoder& enc) const {
  // Differs from WriteJSON only in writing "ID" instead of "Id".
  AddIf(enc, "ID", ID);
  AddIf(enc, "Message", Message);
  AddIf(enc, "Type", Type);
  AddIf(enc, "StackTrace", StackTrace);
}

void Error::WriteJSON(ObjectEncoder& enc) const {
  AddIf(enc, "Id", ID);
  AddIf(enc, "Message", Message);
  AddIf(enc, "Type", Type);
  AddIf(enc, "StackTrace", StackTrace);
}

void Resource::MarshalLogObject(ObjectEncoder& enc) const {
  // In the log form, keys end in "Id" and RequestId comes last. The record form below puts
  // RequestID fourth and uses "ID" keys.
  AddIf(enc, "ClientId", ClientID);
  AddIf(enc, "PartnerId", PartnerID);
  AddIf(enc, "CorrelationId", CorrelationID);
  AddIf(enc, "UserId", UserID);
  AddIf(enc, "CompanyId", CompanyID);
  AddIf(enc, "SiteId", SiteID);
  AddIf(enc, "AgentId", AgentID);
  AddIf(enc, "EndpointId", EndpointID);
  AddIf(enc, "RequestId", RequestID);
}

void Resource::WriteJSON(ObjectEncoder& enc) const {
  AddIf(enc, "ClientID", ClientID);
  AddIf(enc, "PartnerID", PartnerID);
  AddIf(enc, "CorrelationID", CorrelationID);
  AddIf(enc, "RequestID", RequestID);
  AddIf(enc, "UserID", UserID);
  AddIf(enc, "CompanyID", CompanyID);
  AddIf(enc, "SiteID", SiteID);
  AddIf(enc, "AgentID", AgentID);
  AddIf(enc, "EndpointID", EndpointID);
}

void Host::MarshalLogObject(ObjectEncoder& enc) const { AddIf(enc, "HostName", Name); }

void Service::MarshalLogObject(ObjectEncoder& enc) const {
  AddIf(enc, "Name", Name);
  AddIf(enc, "Version", Version);
  AddIf(enc, "Owner", Owner);
  AddIf(enc, "BuildNumber", BuildNumber);
  // The CommitSHA field is logged under the key "CommitId".
  AddIf(enc, "CommitId", CommitSHA);
  AddIf(enc, "BuildVersion", BuildVersion);
  AddIf(enc, "Environment", Environment);
}

void Event::MarshalLogObject(ObjectEncoder& enc) const {
  enc.AddTime("Date", Date);
  AddIf(enc, "Source", Source);
  AddIf(enc, "Type", LogLevel);
  AddIf(enc, "Message", Message);
  AddIf(enc, "Id", ID);
  AddIf(enc, "Description", Description);
  if (Duration != 0) enc.AddInt64("Duration", Duration);
  if (Error) enc.AddObject("Error", *Error);
  // Data entries become members of the event object itself, in key order, and null values are
  // skipped.
  for (const auto* kv : SortedData(Data)) {
    if (!kv->second.IsNull()) kv->second.AddTo(enc, kv->first);
  }
  if (Audit) enc.AddObject("Audit", *Audit);
}

void Event::WriteJSON(ObjectEncoder& enc) const {
  enc.AddTime("Date", Date);
  AddIf(enc, "Source", Source);
  AddIf(enc, "Type", LogLevel);
  AddIf(enc, "Message", Message);
  AddIf(enc, "Id", ID);
  AddIf(enc, "Description", Description);
  if (Duration != 0) enc.AddInt64("Duration", Duration);
  if (Error) enc.AddObjectWith("Error", [&](ObjectEncoder& e) { Error->WriteJSON(e); });
  // No "Data" key is written for an empty map. Unlike the log form, null values inside it are kept
  // and written as null.
  if (!Data.empty()) {
    enc.AddObjectWith("Data", [&](ObjectEncoder& e) {
      for (const auto* kv : SortedData(Data)) kv->second.AddTo(e, kv->first);
    });
  }
  if (Audit) enc.AddObject("Audit", *Audit);
}

std::string LogContent::ToJSON() const {
  try {
    std::string out = "{";
    // htmlSafe escapes <, > and & in every key and value, nested ones too, since AddObjectWith
    // passes the flag to each inner encoder.
    ObjectEncoder enc(out, /*htmlSafe=*/true);
    // Event is written first, then Resource. A throw from any embedded marshaler abandons the text
    // built so far.
    enc.AddObjectWith("Event", [&](ObjectEncoder& e) { Event.WriteJSON(e); });
    enc.AddObjectWith("Resource", [&](ObjectEncoder& e) { Resource.WriteJSON(e); });
    out += '}';
    return out;
  } catch (const std::exception&) {
    // An embedded object that cannot write itself must not cost the entry.
    return ToStringFields();
  }
}

std::string LogContent::ToStringFields() const {
  const auto& e = Event;
  const auto& r = Resource;
  std::string out = "{Event:{Date:" + e.Date.ToString() + " Source:" + e.Source +
                    " LogLevel:" + e.LogLevel + " Message:" + e.Message + " ID:" + e.ID +
                    " Description:" + e.Description + " Duration:" + std::to_string(e.Duration) +
                    " Error:";
  // The Error field prints "<nil>" when it is unset.
  if (e.Error) {
    out += "{ID:" + e.Error->ID + " Message:" + e.Error->Message + " Type:" + e.Error->Type +
           " StackTrace:" + e.Error->StackTrace + "}";
  } else {
    out += "<nil>";
  }
  out += " Data:map[";
  bool first = true;
  for (const auto* kv : SortedData(e.Data)) {
    if (!first) out += ' ';
    first = false;
    out += kv->first;
    out += ':';
    std::string v;
    // A fresh encoder has no comma pending, so a value written under key "" starts with the 3
    // characters "":. For an int 5 the text is "":5, and substr(3) leaves 5.
    ObjectEncoder enc(v);
    try {
      kv->second.AddTo(enc, "");
      out += v.substr(3);  // drop the empty key and its colon
    } catch (const std::exception&) {
      // A failing entry loses only its own value, which shows as <error>; the other entries still
      // print.
      out += "<error>";
    }
  }
  out += "] Audit:";
  // Audit is only marked as present and never marshalled, so it cannot throw here.
  out += e.Audit ? "{...}" : "<nil>";
  out += "} Resource:{ClientID:" + r.ClientID + " PartnerID:" + r.PartnerID +
         " CorrelationID:" + r.CorrelationID + " RequestID:" + r.RequestID + " UserID:" + r.UserID +
         " CompanyID:" + r.CompanyID + " SiteID:" + r.SiteID + " AgentID:" + r.AgentID +
         " EndpointID:" + r.EndpointID + "}}";
  return out;
}

}  // namespace fenwary::logger
