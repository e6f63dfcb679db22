// Typed decoding of JSON values into record fields, shared by the readers of
// the configuration and of the version record. A null value leaves the field
// as it is; a value of another type is the error "json: cannot decode <kind>
// into field <field> of type <type>". Works with any nlohmann JSON type.
#pragma once

#include <string>
#include <string_view>

#include "common/runtime/strfmt.h"

namespace fenwary::jsondecode {

template <class Json>
const char* Kind(const Json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "bool";
  if (v.is_string()) return "string";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  if (v.is_number()) return "number";
  return "value";
}

template <class Json>
Error TypeError(const Json& v, std::string_view field, std::string_view type) {
  return Errorf(ErrorKind::kInvalidInput, "json: cannot decode %s into field %s of type %s", Kind(v), field, type);
}

template <class Json>
Error String(const Json& v, std::string_view field, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return TypeError(v, field, "string");
  out = v.template get_ref<const std::string&>();
  return {};
}

template <class Json>
Error Bool(const Json& v, std::string_view field, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return TypeError(v, field, "bool");
  out = v.template get<bool>();
  return {};
}

}  // namespace fenwary::jsondecode
