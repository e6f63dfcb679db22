#include "src/checksum/checksum.h"

namespace fenwary::checksumchoice {

ServicePtr GetService(std::string_view checksumName) {
  checksum::Type t = checksum::GetType(checksumName);
  if (t == checksum::NONE()) t = checksum::MD5();
  // The three digest types always have a service.
  return checksum::GetService(t).value();
}

}  // namespace fenwary::checksumchoice
