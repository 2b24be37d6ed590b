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

// Lines as they entered the log: of one time and one kind, in order.
struct LogLines {
  std::int64_t epochMillis = 0;  // the instant the ring's stamp is taken from
  const std::string_view* messages = nullptr;
  std::size_t count = 0;
  bool warnings = false;  // added through appendWarning

  std::string_view operator[](std::size_t i) const { return messages[i]; }
  // Worked out only by the consumers that need it (the journal), so that
  // the others pay nothing for it.
  LogPriority priority(std::size_t i) const { return logPriority(messages[i], warnings); }
};

class LogConsumer {
 public:
  // Called with logsMu held: it must return at once, wait on nothing (no
  // disk, no pipe), take no lock but a leaf lock of its own held briefly,
  // and never append to the log itself.
  virtual void takeLines(const LogLines& lines) = 0;

  // One line; the same rules.
  void takeLine(std::int64_t epochMillis, std::string_view message, bool warning = false) {
    takeLines(LogLines{epochMillis, &message, 1, warning});
  }

 protected:
  ~LogConsumer() = default;
};

}  // namespace garrowin
