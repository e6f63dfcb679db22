#include "common/runtime/error.h"

namespace fenwary {
namespace {

class PlainError final : public ErrorDetail {
 public:
  PlainError(ErrorKind kind, std::string t) : kind_(kind), text_(std::move(t)) {}
  std::string Text() const override { return text_; }
  ErrorKind Kind() const override { return kind_; }

 private:
  ErrorKind kind_;
  std::string text_;
};

class CodedTextError final : public ErrorDetail {
 public:
  CodedTextError(std::string code, std::string msg)
      : code_(std::move(code)), text_(code_ + " " + msg) {}
  std::string Text() const override { return text_; }
  std::string Code() const override { return code_; }

 private:
  std::string code_;
  std::string text_;
};

}  // namespace

Error Error::New(std::string text) { return New(ErrorKind::kOther, std::move(text)); }

Error Error::New(ErrorKind kind, std::string text) {
  return Error(std::make_shared<PlainError>(kind, std::move(text)));
}

Error CodedText(std::string code, std::string message) {
  return Error(std::make_shared<CodedTextError>(std::move(code), std::move(message)));
}

}  // namespace fenwary
