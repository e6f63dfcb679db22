// An error reporter that keeps each report as "<tx> <message>" and answers
// 200.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "src/server/http_server.h"

namespace fenwary::testsupport {

class FakeReporter : public server::ErrorReporter {
 public:
  std::pair<std::string, Error> SendError(const std::string& errorMsg, const std::string& transactionID) override {
    std::lock_guard<std::mutex> l(mu_);
    sent_.push_back(transactionID + " " + errorMsg);
    return {"{200 OK}", {}};
  }
  std::vector<std::string> Sent() const {
    std::lock_guard<std::mutex> l(mu_);
    return sent_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> sent_;  // guarded by mu_
};

}  // namespace fenwary::testsupport
