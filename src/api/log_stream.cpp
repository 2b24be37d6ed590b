#include "api/log_stream.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/json.h"
#include "manager/gui.h"

namespace garrowin::api {
namespace {

// The sequence number in a Last-Event-ID header, or 0 (from the start).
std::uint64_t resumeAfter(std::string_view id) {
  if (id.empty() || id.size() > 19) return 0;
  std::uint64_t n = 0;
  for (char c : id) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// Holds one of the stream slots for as long as the stream (or the reply
// that would have started it) lives.
class Slot {
 public:
  explicit Slot(std::atomic<std::size_t>& active) : active_(active) {}
  ~Slot() { active_.fetch_sub(1); }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

 private:
  std::atomic<std::size_t>& active_;
};

// Lines copied out of the log under its lock and rendered as events after
// it is released. The strings are reused from batch to batch.
class Batch {
 public:
  void clear() { count_ = 0; }
  void add(std::uint64_t seq, const std::string& line) {
    if (count_ == 0) first_ = seq;
    if (count_ < lines_.size()) {
      lines_[count_].assign(line);
    } else {
      lines_.push_back(line);
    }
    ++count_;
  }
  void render(std::string& text) const {
    for (std::size_t i = 0; i < count_; ++i) {
      text.append("id: ").append(std::to_string(first_ + i)).append("\ndata: ");
      appendJsonString(text, lines_[i]);
      text.append("\n\n");
    }
  }

 private:
  std::vector<std::string> lines_;
  std::size_t count_ = 0;
  std::uint64_t first_ = 0;
};

void runStream(GUI& gui, std::uint64_t after, const LogStreamOptions& options, http::BodyWriter& out) {
  using Clock = std::chrono::steady_clock;
  // Numbers restart with the manager: an id from an earlier run means "all".
  if (after > gui.logVersion()) after = 0;
  const bool resuming = after > 0;
  std::uint64_t sent = after;
  Batch batch;
  std::string text;
  bool first = true;
  while (!gui.logStreamsEnded()) {
    const Clock::time_point looked = Clock::now();
    // What is in the log now, in batches; lines appended meanwhile wait
    // for the next look.
    std::uint64_t upTo = 0;
    bool wrote = false;
    for (bool firstBatch = true;; firstBatch = false) {
      batch.clear();
      std::uint64_t skipped = 0;
      gui.readLogs([&](const LogBuffer& logs) {
        if (firstBatch) upTo = logs.version();
        if (sent + 1 < logs.firstSeq() && (resuming || !first)) skipped = logs.firstSeq() - (sent + 1);
        if (sent + 1 < logs.firstSeq()) sent = logs.firstSeq() - 1;
        const std::size_t want =
            upTo > sent ? static_cast<std::size_t>(std::min<std::uint64_t>(upTo - sent, options.batchLines)) : 0;
        logs.forEachAfter(sent, want, [&](std::uint64_t seq, const std::string& line) {
          batch.add(seq, line);
          sent = seq;
        });
      });
      first = false;
      text.clear();
      if (skipped > 0)
        text.append("event: truncated\ndata: {\"skipped\":").append(std::to_string(skipped)).append("}\n\n");
      batch.render(text);
      if (text.empty()) break;
      if (!out.write(text)) return;
      wrote = true;
      if (sent >= upTo) break;
    }
    if (wrote) {
      std::this_thread::sleep_until(looked + options.pace);
      continue;
    }
    if (!gui.waitForLogAfter(sent, options.keepAlive) && !gui.logStreamsEnded()) {
      if (!out.write(": keep-alive\n\n")) return;
    }
  }
}

}  // namespace

void LogStreams::handle(GUI& gui, const http::Request& req, http::Response& res) {
  if (active_.fetch_add(1) >= options_.maxStreams) {
    active_.fetch_sub(1);
    http::writeError(res, 503, "too many log streams (the limit is " + std::to_string(options_.maxStreams) + ")");
    return;
  }
  auto slot = std::make_shared<Slot>(active_);
  if (gui.logStreamsEnded()) {
    http::writeError(res, 503, "the manager is ending");
    return;
  }
  const std::uint64_t after = resumeAfter(req.header("Last-Event-ID"));
  res.status = 200;
  res.set("Content-Type", "text/event-stream");
  res.set("Cache-Control", "no-store");
  const LogStreamOptions options = options_;
  res.stream = [&gui, after, options, slot](http::BodyWriter& out) { runStream(gui, after, options, out); };
}

}  // namespace garrowin::api
