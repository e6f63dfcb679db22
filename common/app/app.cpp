/*
 * Builds a program's command line from version metadata, then runs either a built-in command or
 * the caller's action. GetMetadata decodes the embedded version JSON once into a mutex-guarded
 * cache. Run uses that record to name the program and fill the help and version text. It hands
 * leading options and any built-in command to CLI11 and passes the remaining positionals to the
 * caller's Execute. CreateVersion and WriteVersion turn the same cached record into the printed
 * JSON, and ResetMetadataForTest empties the cache so the next call decodes again.
 */
#include "common/app/app.h"

#include <fcntl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "common/runtime/json_decode.h"
#include "common/runtime/strfmt.h"
#include "common/runtime/thread_annotations.h"
#include "common/runtime/text.h"
#include "common/runtime/util.h"

namespace fenwary::appframe {
namespace {

using json = nlohmann::json;

using text::EqualFold;

// Decoding keeps going after a bad value so the record is filled as far as
// possible; the first error is reported.
struct Decoder {
  // Only the first non-empty error is kept and later ones are dropped, so the report names the
  // earliest bad field in iteration order.
  Error first;
  void Keep(Error err) {
    if (!first) first = std::move(err);
  }
  void Fail(const json& v, std::string_view field, std::string_view type) {
    Keep(jsondecode::TypeError(v, field, type));
  }
  void Text(const json& v, std::string_view field, std::string& out) { Keep(jsondecode::String(v, field, out)); }
  void Int(const json& v, std::string_view field, int64_t& out) {
    Keep(jsondecode::Int(v, field, out, jsondecode::Wording::kDecode, "int"));
  }
  template <class F>
  void Object(const json& v, std::string_view field, F&& onKey) {
    // A null value counts as absent and leaves the target unchanged with no error; any other
    // non-object is a type error.
    if (v.is_null()) return;
    if (!v.is_object()) return Fail(v, field, "object");
    for (const auto& [k, val] : v.items()) onKey(k, val);
  }
  void Semver(const json& v, std::string_view field, SymanticVersion& out) {
    Object(v, field, [&](const std::string& k, const json& val) {
      // Keys match case-insensitively and unknown keys are skipped, so "MAJOR" fills Major and
      // "revision" is ignored.
      if (EqualFold(k, "major")) Int(val, "major", out.Major);
      else if (EqualFold(k, "minor")) Int(val, "minor", out.Minor);
      else if (EqualFold(k, "patch")) Int(val, "patch", out.Patch);
      else if (EqualFold(k, "build")) Int(val, "build", out.Build);
    });
  }
  void Decode(const json& doc, Metadata& md) {
    Object(doc, "Metadata", [&](const std::string& k, const json& v) {
      if (EqualFold(k, "FixedFileInfo")) {
        Object(v, "FixedFileInfo", [&](const std::string& k2, const json& v2) {
          if (EqualFold(k2, "FileVersion")) Semver(v2, "FileVersion", md.FixedFileInfo.FileVersion);
          else if (EqualFold(k2, "ProductVersion")) Semver(v2, "ProductVersion", md.FixedFileInfo.ProductVersion);
          else if (EqualFold(k2, "FileType")) Text(v2, "FileType", md.FixedFileInfo.FileType);
        });
      } else if (EqualFold(k, "StringFileInfo")) {
        auto& s = md.StringFileInfo;
        Object(v, "StringFileInfo", [&](const std::string& k2, const json& v2) {
          if (EqualFold(k2, "FileDescription")) Text(v2, "FileDescription", s.Description);
          else if (EqualFold(k2, "LegalCopyright")) Text(v2, "LegalCopyright", s.Copyright);
          else if (EqualFold(k2, "OriginalFilename")) Text(v2, "OriginalFilename", s.Filename);
          else if (EqualFold(k2, "ProductVersion")) Text(v2, "ProductVersion", s.ProductVersion);
          else if (EqualFold(k2, "ProductName")) Text(v2, "ProductName", s.ProductName);
        });
      } else if (EqualFold(k, "BuildSHA")) {
        Text(v, "BuildSHA", md.BuildSHA);
      } else if (EqualFold(k, "RunningSince") || EqualFold(k, "CompiledOn")) {
        // Both time keys share one decode call: the key picks the target, and the key text as sent
        // becomes the field name in any error.
        Time& t = EqualFold(k, "RunningSince") ? md.RunningSince : md.CompiledOn;
        Keep(jsondecode::Time(v, k, t));
      }
    });
  }
};

struct MetadataCache {
  Mutex mu;
  // Once true, GetMetadata returns md without decoding again; ResetMetadataForTest clears both.
  bool filled GUARDED_BY(mu) = false;
  Metadata md GUARDED_BY(mu);
};

MetadataCache& Cache() {
  static MetadataCache c;
  return c;
}

// JSON text of the form the version record has always been printed in: the
// characters <, > and & escaped.
std::string EscapeHTML(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  for (char c : in) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

// The reader of standard output sees its end; the descriptor stays taken so
// later stray writes cannot land in some other file.
void CloseStdout() {
  std::cout.flush();
  std::fflush(stdout);
  // dup2 puts /dev/null on descriptor 1, so the reader sees end of output while the number stays
  // occupied; if /dev/null cannot be opened, standard output is left as it was.
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devnull >= 0) {
    ::dup2(devnull, STDOUT_FILENO);
    ::close(devnull);
  }
}

// The usage lines of the help: the default action with its arguments, then
// the commands.
class UsageFormatter : public CLI::Formatter {
 public:
  explicit UsageFormatter(std::string arguments) : arguments_(std::move(arguments)) {}
  std::string make_usage(const CLI::App* app, std::string name) const override {
    // Subcommands, and callers that pass no argument text, get CLI11's own usage line.
    if (arguments_.empty() || app->get_parent() != nullptr) return CLI::Formatter::make_usage(app, std::move(name));
    return "Usage: " + name + " [OPTIONS] " + arguments_ + "\n       " + name + " [OPTIONS] SUBCOMMAND\n";
  }

 private:
  std::string arguments_;
};

Error Run(const Execute& execute, const std::vector<std::string>& argv, std::ostream& out, bool realStdout,
          const std::string& arguments) {
  auto md = GetMetadata().value_or(Metadata{});
  const auto& sfi = md.StringFileInfo;

  // The recorded file name may carry the suffix of another platform; the
  // help and version lines name the program as it is run here.
  std::string name = sfi.Filename;
  // Example: "agent.EXE" becomes "agent"; a name of four characters or fewer is kept whole.
  if (name.size() > 4 && EqualFold(name.substr(name.size() - 4), ".exe")) name.resize(name.size() - 4);
  CLI::App cli{sfi.Description, name};
  cli.formatter(std::make_shared<UsageFormatter>(arguments));
  cli.footer(strfmt::Format("Version: %s\nCompiled: %s\n%s", sfi.ProductVersion, md.CompiledOn.RFC3339Nano(),
                            sfi.Copyright));
  cli.set_help_flag("-h,--help", "show help");
  cli.set_version_flag("-v,--version", name + " version " + sfi.ProductVersion, "print the version");
  auto* versionCmd = cli.add_subcommand("Version", "Binary Version Information");
  versionCmd->group(sfi.ProductName.empty() ? std::string("Commands") : sfi.ProductName);
  versionCmd->allow_extras();
  auto* helpCmd = cli.add_subcommand("help", "Shows a list of commands or help for one command");
  helpCmd->alias("h");
  helpCmd->allow_extras();

  // Options end at the first argument that does not begin with a hyphen (or
  // after "--"); the rest are the action's positional arguments unless the
  // first one names a command.
  std::vector<std::string> args(argv.size() > 1 ? argv.begin() + 1 : argv.end(), argv.end());
  size_t i = 0;
  std::vector<std::string> head;
  for (; i < args.size(); ++i) {
    if (args[i] == "--") {
      ++i;
      break;
    }
    // A lone "-" or an empty string counts as a positional and ends the options.
    if (args[i].size() < 2 || args[i][0] != '-') break;
    head.push_back(args[i]);
  }
  std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  bool isCommand = !rest.empty() && (rest[0] == "Version" || rest[0] == "help" || rest[0] == "h");
  std::vector<std::string> toParse = head;
  // The action's positionals are withheld from CLI11 so it does not reject them as extras; they
  // reach execute through rest. Example: "-x foo" parses ["-x"] and runs execute with ["foo"].
  if (isCommand) toParse.insert(toParse.end(), rest.begin(), rest.end());
  // CLI11's vector overload of parse takes arguments in reverse order, consuming them from the
  // back.
  std::reverse(toParse.begin(), toParse.end());

  try {
    cli.parse(toParse);
  } catch (const CLI::CallForHelp&) {
    out << cli.help();
    return {};
  } catch (const CLI::CallForAllHelp&) {
    out << cli.help("", CLI::AppFormatMode::All);
    return {};
  } catch (const CLI::CallForVersion& e) {
    out << e.what() << "\n";
    return {};
  } catch (const CLI::ParseError& e) {
    out << "Incorrect Usage. " << e.what() << "\n\n" << cli.help();
    out.flush();
    return Error::New(e.what());
  }

  if (versionCmd->parsed()) {
    Error err = WriteVersion(out);
    // Only the real process output is closed; a test stream is left open.
    if (realStdout) CloseStdout();
    return err;
  }
  if (helpCmd->parsed()) {
    cli.clear();  // otherwise the help of the parsed command is shown
    out << cli.help();
    return {};
  }
  return execute(rest);
}

}  // namespace

std::string SymanticVersion::ToString() const {
  return strfmt::Format("%d.%d.%d.%d", Major, Minor, Patch, Build);
}

std::string Version::ToJSON() const {
  // ordered_json keeps insertion order, so the keys print in this fixed sequence; RunningSince
  // alone is shown in local time.
  nlohmann::ordered_json j;
  j["name"] = Name;
  j["file_version"] = FileVersion;
  j["product_version"] = ProductVersion;
  j["lastModifiedOn"] = LastModifiedOn.RFC3339Nano();
  j["build_sha"] = BuildSHA;
  j["compiled_on"] = CompiledOn.RFC3339Nano();
  j["running_since"] = RunningSince.RFC3339NanoLocal();
  // Indent -1 gives one compact line, ensure_ascii false keeps non-ASCII text as UTF-8, and
  // invalid UTF-8 is replaced instead of throwing.
  return EscapeHTML(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Result<Metadata> GetMetadata() {
  auto& c = Cache();
  MutexLock l(c.mu);
  // Later calls get a copy of the cached record with no error, even when the first decoding
  // reported one.
  if (c.filled) return c.md;

  const Time now = Time::Now();
  Time compiled = now;
  auto parsed = ParseRFC1123Z(CompiledOn);
  if (parsed.ok()) {
    compiled = parsed.value();
  } else {
    // An unparsable build time is printed to standard output, and the current time stands in for
    // it.
    std::cout << parsed.error().Text() << std::endl;
  }
  c.md = Metadata{};
  c.md.RunningSince = now;
  c.md.BuildSHA = BuildCommitSHA;
  c.md.CompiledOn = compiled;
  // The cache is marked filled before decoding, so a decoding error reaches only this first
  // caller, while the record keeps every field that did decode.
  c.filled = true;

  Error err;
  try {
    // Malformed JSON throws here and becomes the returned error; the record then holds only the
    // values set above.
    auto doc = json::parse(VersionInfo);
    Decoder d;
    d.Decode(doc, c.md);
    err = d.first;
  } catch (const std::exception& e) {
    err = Error::New(e.what());
  }
  return Result<Metadata>(c.md, err);
}

Result<Version> CreateVersion() {
  auto md = GetMetadata();
  // Any metadata error yields an empty Version, so WriteVersion prints nothing and returns that
  // error.
  if (!md.ok()) return Result<Version>(Version{}, md.error());
  Version v;
  v.Name = md->StringFileInfo.Filename;
  v.FileVersion = md->FixedFileInfo.FileVersion.ToString();
  v.ProductVersion = md->StringFileInfo.ProductVersion;
  v.BuildSHA = md->BuildSHA;
  v.RunningSince = md->RunningSince;
  v.CompiledOn = md->CompiledOn;
  return v;
}

Error WriteVersion(std::ostream& out) {
  auto v = CreateVersion();
  if (!v.ok()) return v.error();
  std::string text = v->ToJSON();
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.flush();
  // Write failures are read from the stream state after the flush.
  if (!out) return Error::New("write: version output failed");
  return {};
}

Error Create(const Execute& execute, const std::string& arguments) {
  return Run(execute, process::Args(), std::cout, true, arguments);
}

Error CreateForTest(const Execute& execute, const std::vector<std::string>& argv, std::ostream& out,
                    const std::string& arguments) {
  return Run(execute, argv, out, false, arguments);
}

void ResetMetadataForTest() {
  auto& c = Cache();
  MutexLock l(c.mu);
  // Clearing filled makes the next GetMetadata decode again and take a new RunningSince.
  c.filled = false;
  c.md = Metadata{};
}

}  // namespace fenwary::appframe
