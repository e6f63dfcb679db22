// The application frame every program of the shared library starts through:
// the build-time version record, its cached metadata, and a command-line
// frame with a "Version" command and the program's default action.
//
// (This is the shared library's `app` module, namespace `appframe`; the
// gateway program's own `app` settings live in src/app/.) GetMetadata is safe from any thread; Create
// runs once on the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "common/runtime/error.h"
#include "common/runtime/timeutil.h"

namespace fenwary::appframe {

// Build-time values.
extern std::string VersionInfo;     // the version record as JSON text
extern std::string CompiledOn;      // RFC 1123 with numeric zone
extern std::string BuildCommitSHA;  // source revision; empty in this build

struct SymanticVersion {
  int64_t Major = 0;  // "major"
  int64_t Minor = 0;  // "minor"
  int64_t Patch = 0;  // "patch"
  int64_t Build = 0;  // "build"
  // "1.0.375.0"
  std::string ToString() const;
};

struct FixedFileInfo {
  SymanticVersion FileVersion;     // "FileVersion"
  SymanticVersion ProductVersion;  // "ProductVersion"
  std::string FileType;            // "FileType"
};

struct StringFileInfo {
  std::string Description;     // "FileDescription"
  std::string Copyright;       // "LegalCopyright"
  std::string Filename;        // "OriginalFilename"
  std::string ProductVersion;  // "ProductVersion"
  std::string ProductName;     // "ProductName"
};

struct Metadata {
  appframe::FixedFileInfo FixedFileInfo;    // "FixedFileInfo"
  appframe::StringFileInfo StringFileInfo;  // "StringFileInfo"
  Time RunningSince;                        // "RunningSince"
  Time CompiledOn;                          // "CompiledOn"
  std::string BuildSHA;                     // "BuildSHA"
};

// What the "Version" command prints.
struct Version {
  std::string Name;            // "name"
  std::string FileVersion;     // "file_version"
  std::string ProductVersion;  // "product_version"
  Time LastModifiedOn;         // "lastModifiedOn"
  std::string BuildSHA;        // "build_sha"
  Time CompiledOn;             // "compiled_on"
  Time RunningSince;           // "running_since"
  // Compact JSON, keys in field order, no trailing line feed.
  std::string ToJSON() const;
};

// The program's main action; receives the positional arguments.
using Execute = std::function<Error(const std::vector<std::string>&)>;

// Runs the program on the process's argument vector (process::Args): the
// "Version" command, the help and version options, or `execute`.
// `arguments` names the action's positional arguments in the help's usage
// line, e.g. "<config file> <log file>".
Error Create(const Execute& execute, const std::string& arguments = "");
// The cached metadata; the decoding error of VersionInfo only on the first
// call.
Result<Metadata> GetMetadata();
Result<Version> CreateVersion();
// Writes the Version JSON in one write.
Error WriteVersion(std::ostream& out);

// Create on an explicit argument vector (program path first), writing to
// `out` and leaving standard output open.
Error CreateForTest(const Execute& execute, const std::vector<std::string>& argv, std::ostream& out,
                    const std::string& arguments = "");
// Empties the metadata cache.
void ResetMetadataForTest();

}  // namespace fenwary::appframe
