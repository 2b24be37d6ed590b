// Where the supervisor and its readers write the log: the narrow view of
// the record's log that they get instead of the whole record.
#pragma once
#include <string_view>
#include <vector>

namespace garrowin {

class LogSink {
 public:
  // Adds one line; safe from any thread, never while statusMu is held.
  virtual void appendLog(std::string_view message) = 0;
  // Adds several lines under one hold of the log's lock, in order, with one time.
  virtual void appendLogs(const std::vector<std::string_view>& messages) = 0;

 protected:
  ~LogSink() = default;
};

}  // namespace garrowin
