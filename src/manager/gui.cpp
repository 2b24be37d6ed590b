#include "manager/gui.h"

#include "platform/clock.h"
#include "platform/files.h"

namespace garrowin {

namespace {

std::int64_t secondOf(std::int64_t epochMillis) {
  return epochMillis / 1000 - (epochMillis % 1000 < 0 ? 1 : 0);
}

}  // namespace

void GUI::append(std::string_view message, bool warning) {
  {
    WriterLock lock(logsMu);
    // The time is read under the lock so that lines stand in time order.
    const std::int64_t now = platform::nowMilliseconds();
    logs.append(secondOf(now), message);
    for (LogConsumer* c : consumers_) c->takeLine(now, message, warning);
  }
  logsChanged_.notify_all();
}

void GUI::appendLog(std::string_view message) { append(message, false); }

void GUI::appendAction(std::string_view message) {
  WriterLock lock(logsMu);
  const std::int64_t now = platform::nowMilliseconds();
  for (LogConsumer* c : consumers_) c->takeLine(now, message, false);
}

void GUI::appendWarning(std::string_view message) { append(message, true); }

void GUI::appendLogs(const std::vector<std::string_view>& messages) {
  if (messages.empty()) return;
  {
    WriterLock lock(logsMu);
    const std::int64_t now = platform::nowMilliseconds();
    const std::int64_t second = secondOf(now);
    logs.appendAll(second, messages.data(), messages.size());
    const LogLines lines{now, messages.data(), messages.size(), false};
    for (LogConsumer* c : consumers_) c->takeLines(lines);
  }
  logsChanged_.notify_all();
}

void GUI::addLogConsumer(LogConsumer& consumer) {
  WriterLock lock(logsMu);
  consumers_.push_back(&consumer);
}

void GUI::restoreLog(std::uint64_t version, std::vector<std::string> lines) {
  WriterLock lock(logsMu);
  logs.restore(version, std::move(lines));
}

std::uint64_t GUI::logVersion() const {
  ReaderLock lock(logsMu);
  return logs.version();
}

// The analysis cannot follow a condition variable's hand-over of the lock;
// the tests of the loop run with logsMu held shared.
bool GUI::waitForLogAfter(std::uint64_t seq, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  SharedHold hold{logsMu};
  hold.lock();
  while (logs.version() <= seq && !streamsEnded_.load()) {
    if (logsChanged_.wait_until(hold, deadline) == std::cv_status::timeout) break;
  }
  const bool news = logs.version() > seq;
  hold.unlock();
  return news;
}

void GUI::endStreams() {
  {
    // Under the lock, so that no waiter can test the flag and then miss the wake-up.
    WriterLock lock(logsMu);
    streamsEnded_.store(true);
  }
  logsChanged_.notify_all();
  changes().end();
}

GUI::GUI(const GUIOptions& options)
    : configPath(options.baseDir.empty() ? std::string("config.yaml")
                                         : platform::joinPath(options.baseDir, "config.yaml")),
      guiPort(options.guiPort),
      baseDir(options.baseDir),
      tasks(options.startThread) {}

std::unique_ptr<GUI> NewGUI(const GUIOptions& options) { return std::make_unique<GUI>(options); }

std::unique_ptr<GUI> NewGUI() {
  // The configuration is the executable's directory's config.yaml
  // ("config.yaml" when the directory is unknown).
  const std::string exe = platform::executablePath();
  return NewGUI(GUIOptions{exe.empty() ? std::string() : platform::dirName(exe), "9090"});
}

}  // namespace garrowin
