// Structured event records written by JSON-format loggers and by LogEvent,
// and the small JSON object encoder they write themselves with.
//
// Each record has a log-object form (`MarshalLogObject`, the keys of a JSON
// log line) and, where it is serialised whole, a record form (`WriteJSON`,
// the keys of the record itself). The two differ in places on purpose:
// "CommitId" versus "CommitSHA", "ClientId" versus "ClientID", and so on.
//
// Records are plain values; an encoder writes into a caller-owned buffer and
// is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <variant>

#include "common/runtime/timeutil.h"

namespace fenwary::logger {

class ObjectEncoder;

// Something that writes its own fields into a JSON object.
class ObjectMarshaler {
 public:
  virtual ~ObjectMarshaler() = default;
  virtual void MarshalLogObject(ObjectEncoder& enc) const = 0;
};

// Appends `s` as a JSON string literal, quotes included. Invalid UTF-8 becomes
// U+FFFD. With `htmlSafe`, <, > and & (and U+2028, U+2029) are written as
// \u escapes.
void AppendJSONString(std::string& out, std::string_view s, bool htmlSafe = false);

// Writes the members of one JSON object (without the braces) into `out`, in
// call order.
class ObjectEncoder {
 public:
  explicit ObjectEncoder(std::string& out, bool htmlSafe = false) : out_(out), html_(htmlSafe) {}

  void AddString(std::string_view key, std::string_view value);
  void AddInt64(std::string_view key, int64_t value);
  void AddFloat64(std::string_view key, double value);
  void AddBool(std::string_view key, bool value);
  void AddNull(std::string_view key);
  // RFC 3339 in UTC, nanoseconds with trailing zeros removed.
  void AddTime(std::string_view key, const Time& t);
  // `json` must already be one valid JSON value.
  void AddRawJSON(std::string_view key, std::string_view json);
  // A nested object whose members `fill(ObjectEncoder&)` writes.
  template <class F>
  void AddObjectWith(std::string_view key, F&& fill) {
    OpenObject(key);
    ObjectEncoder inner(out_, html_);
    fill(inner);
    out_ += '}';
  }
  // A nested object in the value's log-object form.
  template <class T>
  void AddObject(std::string_view key, const T& value) {
    AddObjectWith(key, [&](ObjectEncoder& e) { value.MarshalLogObject(e); });
  }
  bool htmlSafe() const { return html_; }

 private:
  void AddKey(std::string_view key);
  void OpenObject(std::string_view key);

  std::string& out_;
  bool html_;
  bool needComma_ = false;
};

// One value of Event::Data: null, text, number, bool, an object that writes
// its own fields, or ready JSON text.
class DataValue {
 public:
  DataValue() = default;
  DataValue(std::string v) : v_(std::move(v)) {}  // NOLINT: implicit by design
  DataValue(const char* v) : v_(std::string(v)) {}  // NOLINT
  DataValue(std::string_view v) : v_(std::string(v)) {}  // NOLINT
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  DataValue(I v) : v_(static_cast<int64_t>(v)) {}  // NOLINT
  DataValue(double v) : v_(v) {}  // NOLINT
  DataValue(bool v) : v_(v) {}  // NOLINT
  DataValue(std::shared_ptr<const ObjectMarshaler> v) : v_(std::move(v)) {}  // NOLINT
  static DataValue RawJSON(std::string json);

  bool IsNull() const;
  void AddTo(ObjectEncoder& enc, std::string_view key) const;

 private:
  struct Raw {
    std::string json;
  };
  std::variant<std::monostate, std::string, int64_t, double, bool,
               std::shared_ptr<const ObjectMarshaler>, Raw>
      v_;
};

struct Error {
  std::string ID;
  std::string Message;
  std::string Type;
  std::string StackTrace;

  // "ID", "Message", "Type", "StackTrace", each when not empty.
  void MarshalLogObject(ObjectEncoder& enc) const;
  // "Id", "Message", "Type", "StackTrace", each when not empty.
  void WriteJSON(ObjectEncoder& enc) const;
};

struct Resource {
  std::string ClientID;
  std::string PartnerID;
  std::string CorrelationID;
  std::string RequestID;
  std::string UserID;
  std::string CompanyID;
  std::string SiteID;
  std::string AgentID;
  std::string EndpointID;

  // Keys ending in "Id", "RequestId" last, each when not empty.
  void MarshalLogObject(ObjectEncoder& enc) const;
  // Keys equal to the field names, in field order, each when not empty.
  void WriteJSON(ObjectEncoder& enc) const;
};

struct Host {
  std::string Name;
  // "HostName" when not empty.
  void MarshalLogObject(ObjectEncoder& enc) const;
};

struct Service {
  std::string Name;
  std::string Version;
  std::string Owner;
  std::string BuildNumber;
  std::string CommitSHA;
  std::string BuildVersion;
  std::string Environment;
  // "Name", "Version", "Owner", "BuildNumber", "CommitId", "BuildVersion",
  // "Environment", each when not empty.
  void MarshalLogObject(ObjectEncoder& enc) const;
};

struct Event {
  Time Date;
  std::string Source;
  std::string LogLevel;
  std::string Message;
  std::string ID;
  std::string Description;
  int64_t Duration = 0;
  std::shared_ptr<const logger::Error> Error;
  std::unordered_map<std::string, DataValue> Data;
  std::shared_ptr<const ObjectMarshaler> Audit;

  // "Date" always, then "Source", "Type", "Message", "Id", "Description",
  // "Duration", "Error", the Data entries (as keys of their own) and "Audit",
  // each only when set.
  void MarshalLogObject(ObjectEncoder& enc) const;
  // As above, except that Error uses its record keys and Data is one "Data"
  // object with sorted keys.
  void WriteJSON(ObjectEncoder& enc) const;
};

struct LogContent {
  logger::Event Event;
  logger::Resource Resource;

  // {"Event":{...},"Resource":{...}} in record keys, with <, > and & escaped.
  // Falls back to ToStringFields() if an embedded object fails to write.
  std::string ToJSON() const;
  // Field-named rendering: {Event:{Date:... Source:...} Resource:{...}}.
  std::string ToStringFields() const;
};

}  // namespace fenwary::logger
