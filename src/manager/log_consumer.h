// Whatever takes each line as it enters the log, beside the ring: the log
// file, an echo to a service manager's journal. The record calls every
// consumer with logsMu held, in log order, so a consumer sees the lines in
// the order the ring holds them.
#pragma once
#include <cstdint>
#include <string_view>
#include <vector>

namespace garrowin {

class LogConsumer {
 public:
  // One line: its time (milliseconds since the Unix epoch, the instant the
  // ring's stamp is taken from) and its message. Called with logsMu held:
  // it must return at once, wait on nothing (no disk, no pipe), take no
  // lock but a leaf lock of its own held briefly, and never append to the
  // log itself.
  virtual void takeLine(std::int64_t epochMillis, std::string_view message) = 0;
  // Several lines of one time, in order; the same rules.
  virtual void takeLines(std::int64_t epochMillis, const std::vector<std::string_view>& messages) {
    for (auto m : messages) takeLine(epochMillis, m);
  }

 protected:
  ~LogConsumer() = default;
};

}  // namespace garrowin
