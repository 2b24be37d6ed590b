// The log's lines for the journal, when standard output is the journal:
// each with the priority prefix the journal reads ("<3>" an error, "<4>" a
// warning, "<6>" the rest) and no time stamp, since the journal stamps its
// own. Then `journalctl -u garrowin-manager -p warning` shows what went wrong.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "manager/log_consumer.h"
#include "platform/mutex.h"

namespace garrowin {

// "<N>message\n" for each line, a line feed inside a message made a blank.
std::string journalText(const LogLines& lines);

class JournalEcho final : public LogConsumer {
 public:
  // Writes what it can of a text without waiting and says how much went.
  using Write = std::function<std::size_t(std::string_view)>;
  explicit JournalEcho(Write write);

  // A journal that is behind never holds the log: what cannot be written
  // at once is dropped and counted, and the count goes to the journal, as a
  // warning of its own, once it takes lines again. A line that went only in
  // part is finished before anything else is written. The journal stamps
  // the lines itself, so their time is not used.
  void takeLines(const LogLines& lines) override;

  std::uint64_t dropped() const;

 private:
  const Write write_;
  mutable Mutex mu_;  // a leaf, taken under logsMu
  std::string unfinished_ GW_GUARDED_BY(mu_);
  std::uint64_t dropped_ GW_GUARDED_BY(mu_) = 0;
};

// The copy on standard output, for a manager whose standard output is the journal.
std::unique_ptr<JournalEcho> journalEcho();

}  // namespace garrowin
