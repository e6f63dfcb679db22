/*
 * Builds plain errors from one private detail type that stores a kind, a code word and a text and
 * returns them unchanged from Text, Code and Kind. New leaves the code empty, while Coded and
 * CodedText set it.
 */
#include "common/runtime/error.h"

namespace fenwary {
namespace {

class PlainError final : public ErrorDetail {
 public:
  PlainError(ErrorKind kind, std::string code, std::string t)
      : kind_(kind), code_(std::move(code)), text_(std::move(t)) {}
  std::string Text() const override { return text_; }
  std::string Code() const override { return code_; }
  ErrorKind Kind() const override { return kind_; }

 private:
  ErrorKind kind_;
  std::string code_;
  std::string text_;
};

}  // namespace

Error Error::New(std::string text) { return New(ErrorKind::kOther, std::move(text)); }

Error Error::New(ErrorKind kind, std::string text) {
  return Error(std::make_shared<PlainError>(kind, std::string(), std::move(text)));
}

Error Error::Coded(ErrorKind kind, std::string code, std::string text) {
  return Error(std::make_shared<PlainError>(kind, std::move(code), std::move(text)));
}

Error CodedText(std::string code, std::string message) {
  // Joins code and message with one space, so code "busy" and message "try later" give the text
  // "busy try later" while Code() stays "busy"; the code is copied here before the next line moves
  // it.
  std::string text = code + " " + message;
  return Error::Coded(ErrorKind::kOther, std::move(code), std::move(text));
}

}  // namespace fenwary
