/*
 * Copies log lines to the journal through a writer that may take only part of a text. The
 * unwritten tail is kept and sent before anything newer, and batches that arrive while it is stuck
 * are counted, then reported in one line once writing works again.
 */
#include "app/journal_echo.h"

#include <memory>

#include "platform/journal.h"

namespace garrowin {

namespace {
const char* prefix(LogPriority priority) {
  switch (priority) {
    case LogPriority::Error: return "<3>";
    case LogPriority::Warning: return "<4>";
    case LogPriority::Info: break;
  }
  return "<6>";
}
}  // namespace

std::string journalText(const LogLines& lines) {
  std::string text;
  for (std::size_t i = 0; i < lines.count; ++i) {
    const std::size_t at = text.size();
    text.append(prefix(lines.priority(i))).append(lines[i]);
    // A line break inside an entry would start a journal line without a priority prefix, so an
    // Info entry "a\nb" becomes "<6>a b".
    for (std::size_t c = at; c < text.size(); ++c)
      if (text[c] == '\n') text[c] = ' ';
    text.push_back('\n');
  }
  return text;
}

JournalEcho::JournalEcho(Write write) : write_(std::move(write)) {}

void JournalEcho::takeLines(const LogLines& lines) {
  MutexLock lock(mu_);
  if (!unfinished_.empty()) {
    unfinished_.erase(0, write_(unfinished_));
    if (!unfinished_.empty()) {
      dropped_ += lines.count;
      return;
    }
  }
  std::string text;
  if (dropped_ > 0) {
    const std::string message =
        std::to_string(dropped_) + " log lines were not written to the journal (it was behind)";
    const std::string_view note = message;
    text = journalText(LogLines{0, &note, 1, true});
  }
  const bool noted = !text.empty();
  text += journalText(lines);
  const std::size_t written = write_(text);
  // The note about dropped lines was not written either, so the count keeps growing and is told
  // later.
  if (written == 0) {
    dropped_ += lines.count;
    return;
  }
  // Once any byte is out, the rest follows from unfinished_, so the note counts as delivered.
  if (noted) dropped_ = 0;
  unfinished_ = text.substr(written);
}

std::uint64_t JournalEcho::dropped() const {
  MutexLock lock(mu_);
  return dropped_;
}

std::unique_ptr<JournalEcho> journalEcho() { return std::make_unique<JournalEcho>(platform::writeStdoutNoWait); }

}  // namespace garrowin
