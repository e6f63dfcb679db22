#include "src/checksum/checksum.h"

namespace fenwary::checksum {

ServicePtr GetService(std::string_view checksumName) {
  Type t = GetType(checksumName);
  if (t == NONE()) t = MD5();
  // The three digest types always have a service.
  return GetService(t).value();
}

}  // namespace fenwary::checksum
