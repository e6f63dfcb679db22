// The agent-side readers: a request from the agent core and a reply from it,
// handed over in pieces of a size the input chooses, as a slow peer would.
#include <cstdint>
#include <string>

#include "common/protocol/http.h"
#include "tests/support/trickle_reader.h"

using namespace fenwary;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool reply = (data[0] & 0x80) != 0;
  const size_t piece = (data[0] & 0x7F) + 1;
  auto reader =
      std::make_shared<testsupport::TrickleReader>(std::string(reinterpret_cast<const char*>(data + 1), size - 1), piece);
  if (reply) {
    auto r = protocol::http::responseDeserializeRaw(reader);
    if (r.has_value() && r.value()->Body) (void)protocol::ReadAll(*r.value()->Body);
    return 0;
  }
  protocol::http::serverHTTP server(reader, std::make_shared<protocol::StringWriter>());
  auto r = server.ReceiveRequest();
  if (r.ok()) {
    const auto& req = *r.value();
    // What the command loop relies on: an origin-form path.
    if (req.Path.empty() || (req.Path[0] != '/' && req.Path != "*")) __builtin_trap();
    if (req.Body) (void)protocol::ReadAll(*req.Body);
  }
  return 0;
}
