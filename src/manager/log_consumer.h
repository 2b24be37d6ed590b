// Whatever takes each line as it enters the log, beside the ring: the log
// file, the copy for a service manager's journal. The record calls every
// consumer with logsMu held, in log order, so a consumer sees the lines in
// the order the ring holds them, each with its priority.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "manager/log_sink.h"

namespace garrowin {

// One line as it entered the log.
struct LogLine {
  LogPriority priority;
  std::string_view message;
};

class LogConsumer {
 public:
  // Lines of one time (milliseconds since the Unix epoch, the instant the
  // ring's stamp is taken from), in order. Called with logsMu held: it must
  // return at once, wait on nothing (no disk, no pipe), take no lock but a
  // leaf lock of its own held briefly, and never append to the log itself.
  virtual void takeLines(std::int64_t epochMillis, const LogLine* lines, std::size_t count) = 0;

  // One line; the same rules.
  void takeLine(std::int64_t epochMillis, std::string_view message, LogPriority priority = LogPriority::Info) {
    const LogLine line{priority, message};
    takeLines(epochMillis, &line, 1);
  }

 protected:
  ~LogConsumer() = default;
};

}  // namespace garrowin
