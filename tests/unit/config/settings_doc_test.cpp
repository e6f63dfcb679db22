// The settings as the README's configuration table and the gateway's man
// page document them: the same keys with the same types and defaults, each
// a key the loader reads.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "src/config/config_loader.h"

namespace fenwary::config {
namespace {

struct Doc {
  std::string type, def;
  bool operator==(const Doc&) const = default;
};
using Settings = std::map<std::string, Doc>;

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Strip(std::string s, const std::string& chars) {
  std::string out;
  for (char c : s) {
    if (chars.find(c) == std::string::npos) out += c;
  }
  return out;
}

// Rows "| `a.b`, `.c` | type | default | meaning |" of the table under
// "## Configuration".
Settings FromReadme(const std::string& text) {
  Settings out;
  std::istringstream in(text.substr(text.find("\n## Configuration\n")));
  std::string line;
  bool inTable = false;
  while (std::getline(in, line)) {
    if (line.rfind("| `", 0) != 0) {
      if (inTable) break;
      continue;
    }
    inTable = true;
    std::vector<std::string> cells;
    std::istringstream row(line.substr(2));
    for (std::string cell; std::getline(row, cell, '|');) cells.push_back(cell.substr(0, cell.find_last_not_of(' ') + 1));
    if (cells.size() < 3) continue;
    for (auto& c : cells) c.erase(0, c.find_first_not_of(' '));
    std::string prefix;
    std::istringstream keys(cells[0]);
    for (std::string key; std::getline(keys, key, ',');) {
      key = Strip(key, "` ");
      if (key.front() == '.') key = prefix + key;
      prefix = key.substr(0, key.find('.'));
      out[key] = {cells[1], Strip(cells[2], "`")};
    }
  }
  return out;
}

// Lines `.BR key " (type; default value)"` under ".SH CONFIGURATION".
Settings FromManPage(const std::string& text) {
  Settings out;
  const size_t from = text.find("\n.SH CONFIGURATION\n");
  const std::string section = text.substr(from, text.find("\n.SH ", from + 1) - from);
  static const std::regex item(R"re(^\.BR (\S+) " \((.+); default (.+)\)"$)re");
  std::istringstream in(section);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, item)) out[m[1]] = {m[2], std::regex_replace(m[3].str(), std::regex(R"(\\-)"), "-")};
  }
  return out;
}

TEST(SettingsDocTest, ReadmeAndManPageDocumentTheSameSettings) {
  const Settings readme = FromReadme(Slurp(GW_SOURCE_DIR "/README.md"));
  const Settings man = FromManPage(Slurp(GW_SOURCE_DIR "/packaging/man/fenwary-gateway-plugin.8"));
  ASSERT_GT(readme.size(), 20u);
  for (const auto& [key, doc] : readme) {
    auto it = man.find(key);
    if (it == man.end()) {
      ADD_FAILURE() << key << " is in the README, not in the man page";
      continue;
    }
    EXPECT_EQ(it->second.type, doc.type) << key;
    EXPECT_EQ(it->second.def, doc.def) << key;
  }
  for (const auto& [key, doc] : man) {
    EXPECT_TRUE(readme.count(key)) << key << " is in the man page, not in the README";
  }
}

// An object is the wrong type for every setting, so a key the loader reads
// fails the decode; one it does not know is ignored. "logLevel" takes any
// value (anything but a level name means INFO).
TEST(SettingsDocTest, EveryDocumentedKeyIsRead) {
  for (const auto& [key, doc] : FromReadme(Slurp(GW_SOURCE_DIR "/README.md"))) {
    if (key == "logLevel") continue;
    const size_t dot = key.find('.');
    const std::string json = dot == std::string::npos
                                 ? "{\"" + key + "\": {}}"
                                 : "{\"" + key.substr(0, dot) + "\": {\"" + key.substr(dot + 1) + "\": {}}}";
    EXPECT_FALSE(DecodeConfig(json).ok()) << key;
  }
  EXPECT_TRUE(DecodeConfig(R"({"notASetting": {}})").ok());
}

}  // namespace
}  // namespace fenwary::config
