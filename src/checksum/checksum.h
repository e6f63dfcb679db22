// The gateway's choice of digest by name: the package server keys requests
// whose checksum type is NONE with the digest named by the configuration's
// "DefaultChecksumAlgo". Safe from any thread.
#pragma once

#include <string_view>

#include "common/checksum/checksum.h"

namespace fenwary::checksumchoice {

using checksum::ServicePtr;

// The service named by `checksumName` (see GetType); an empty, unknown or
// "NONE" name gives the MD5 service. Never fails.
ServicePtr GetService(std::string_view checksumName);

}  // namespace fenwary::checksumchoice
