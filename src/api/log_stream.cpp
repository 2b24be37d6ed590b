#include "api/log_stream.h"

#include <cstdint>
#include <memory>
#include <string>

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

void runStream(GUI& gui, std::uint64_t after, const LogStreamOptions& options, http::BodyWriter& out) {
  // Numbers restart with the manager: an id from an earlier run means "all".
  if (after > gui.logVersion()) after = 0;
  const bool resuming = after > 0;
  std::uint64_t sent = after;
  std::string batch;
  bool first = true;
  while (!gui.logStreamsEnded()) {
    batch.clear();
    std::uint64_t skipped = 0;
    gui.readLogs([&](const LogBuffer& logs) {
      if (sent + 1 < logs.firstSeq() && (resuming || !first)) skipped = logs.firstSeq() - (sent + 1);
      if (sent + 1 < logs.firstSeq()) sent = logs.firstSeq() - 1;
      logs.forEachAfter(sent, options.batchLines, [&](std::uint64_t seq, const std::string& line) {
        batch.append("id: ").append(std::to_string(seq)).append("\ndata: ");
        appendJsonString(batch, line);
        batch.append("\n\n");
        sent = seq;
      });
    });
    first = false;
    if (skipped > 0) {
      const std::string note = "event: truncated\ndata: {\"skipped\":" + std::to_string(skipped) + "}\n\n";
      if (!out.write(note)) return;
    }
    if (!batch.empty()) {
      if (!out.write(batch)) return;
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
