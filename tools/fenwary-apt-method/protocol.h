// apt's method protocol: messages of a status line ("600 URI Acquire") and
// "Name: value" fields, each ended by an empty line, on standard input and
// output.
#pragma once

#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fenwary::aptmethod {

struct Message {
  int code = 0;
  std::string summary;  // "URI Acquire"
  std::vector<std::pair<std::string, std::string>> fields;

  // The first value of `name` (any letter case); empty when absent.
  std::string Get(std::string_view name) const;
  // Every value of `name`, in order ("Config-Item" repeats).
  std::vector<std::string> All(std::string_view name) const;
  Message& Add(std::string name, std::string value);
};

// The message's text: values with control characters replaced by spaces so
// nothing from the network can end a message early or forge a field.
std::string Render(const Message& m);

// Reads messages one at a time; blank lines between messages are skipped.
class MessageReader {
 public:
  explicit MessageReader(std::istream& in) : in_(in) {}
  // The next message, or nullopt at the end of the input. A first line that
  // does not start with a number gives a message with code 0.
  std::optional<Message> Next();

 private:
  std::istream& in_;
};

// apt's "%xx" quoting of configuration names and values undone.
std::string Unquote(std::string_view text);

}  // namespace fenwary::aptmethod
