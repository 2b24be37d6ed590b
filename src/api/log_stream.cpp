#include "api/log_stream.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/json.h"
#include "api/sse.h"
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

void runStream(GUI& gui, std::uint64_t after, const StreamOptions& options, std::size_t batchLines,
               http::BodyWriter& out) {
  // Numbers restart with the manager: an id from an earlier run means "all".
  if (after > gui.logVersion()) after = 0;
  const bool resuming = after > 0;
  std::uint64_t sent = after;
  Batch batch;
  std::string text;
  bool first = true;
  // What is in the log now, in batches; lines appended meanwhile wait for
  // the next look.
  auto look = [&]() -> Look {
    std::uint64_t upTo = 0;
    Look done = Look::Nothing;
    for (bool firstBatch = true;; firstBatch = false) {
      batch.clear();
      std::uint64_t skipped = 0;
      gui.readLogs([&](const LogBuffer& logs) {
        if (firstBatch) upTo = logs.version();
        if (sent + 1 < logs.firstSeq() && (resuming || !first)) skipped = logs.firstSeq() - (sent + 1);
        if (sent + 1 < logs.firstSeq()) sent = logs.firstSeq() - 1;
        const std::size_t want =
            upTo > sent ? static_cast<std::size_t>(std::min<std::uint64_t>(upTo - sent, batchLines)) : 0;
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
      if (text.empty()) return done;
      if (!out.write(text)) return Look::ClientGone;
      done = Look::Wrote;
      if (sent >= upTo) return done;
    }
  };
  followSource(gui, options, out, look,
               [&](std::chrono::milliseconds limit) { return gui.waitForLogAfter(sent, limit); });
}

}  // namespace

void LogStreams::handle(GUI& gui, const http::Request& req, http::Response& res) {
  const std::uint64_t after = resumeAfter(req.header("Last-Event-ID"));
  const StreamOptions options = slots_.options();
  const std::size_t batchLines = batchLines_;
  slots_.open(gui, res, [&gui, after, options, batchLines](http::BodyWriter& out) {
    runStream(gui, after, options, batchLines, out);
  });
}

}  // namespace garrowin::api
