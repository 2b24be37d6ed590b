// A log that only records what it is told, from any thread: the record's
// log as a part that writes to it sees it.
#pragma once
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "manager/log_sink.h"

namespace testing_support {

class RecordingSink final : public garrowin::LogSink {
 public:
  void appendLog(std::string_view m) override {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.emplace_back(m);
  }
  void appendLogs(const std::vector<std::string_view>& ms) override {
    for (auto m : ms) appendLog(m);
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace testing_support
