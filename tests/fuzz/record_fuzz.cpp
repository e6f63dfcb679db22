// The record JSON decoders: whatever decodes must encode to a text that
// decodes to the same record, or a stored record could not be read back.
#include <cstdint>
#include <string_view>

#include "apimodel/gateway/records.h"

namespace {

using namespace fenwary::gateway;

template <class T>
void RoundTrip(std::string_view text) {
  auto first = T::FromJSON(text);
  if (!first.ok()) return;
  const std::string again = first.value().ToJSON();
  auto second = T::FromJSON(again);
  if (!second.ok() || !(second.value() == first.value())) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0: RoundTrip<PackageDetails>(text); break;
    case 1: RoundTrip<ClientStatistics>(text); break;
    case 2: RoundTrip<ClientDetails>(text); break;
    default: RoundTrip<Statistics>(text); break;
  }
  return 0;
}
