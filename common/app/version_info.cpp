// Build-time values of this build.
#include "common/app/app.h"

namespace fenwary::appframe {

// JSON text whose FixedFileInfo and StringFileInfo keys match the key names noted beside the
// Metadata fields in app.h; VarFileInfo has no field in Metadata.
std::string VersionInfo = R"({
  "FixedFileInfo": {
    "FileVersion": {"Major": 1, "Minor": 0, "Patch": 375, "Build": 0},
    "ProductVersion": {"Major": 1, "Minor": 0, "Patch": 375, "Build": 0},
    "FileType": "01"
  },
  "StringFileInfo": {
    "FileDescription": "fenwary-gateway-plugin",
    "LegalCopyright": "Copyright (c) 2025 The Fenwary Gateway Authors",
    "OriginalFilename": "fenwary-gateway-plugin.exe",
    "ProductVersion": "1.0.375",
    "ProductName": "Fenwary Edge Services"
  },
  "VarFileInfo": {
    "Translation": {"LangID": "0000"}
  }
})";

// Kept in the RFC 1123 form with a numeric zone that the header documents for this value.
std::string CompiledOn = "Mon, 08 Dec 2025 17:24:50 +0000";

// Left empty: no source revision is recorded for this build.
std::string BuildCommitSHA;

}  // namespace fenwary::appframe
