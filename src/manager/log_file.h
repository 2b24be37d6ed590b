// The log file: every line that enters the log, appended to a file with
// its date, rotated by size, and never in the way of the log itself.
//
// The record hands each line to takeLines() with logsMu held; that only
// copies it into a bounded queue (manager/log_queue.h, or counts it as
// dropped when the queue is full) and returns. A writer thread of its own
// takes the whole queue at once and owns everything else: the file, its size
// and rotation, the check that the path is still the open file
// (manager/rotating_file.h), the drop count and the notices
// (manager/drop_count.h), and the lines' form. So the output readers, the
// ring, the page and the streams never wait on the disk; a slow or full disk
// costs the file lines, never the log.
//
// Lines in the file: "2026-12-17T21:04:05.123+01:00 message\n" (local time
// with milliseconds and the zone's offset). A line break inside a message
// becomes a blank, so that every line of the file starts with its date.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "manager/drop_count.h"
#include "manager/log_consumer.h"
#include "manager/log_queue.h"
#include "manager/rotating_file.h"
#include "platform/clock.h"
#include "platform/status.h"
#include "platform/thread_start.h"

namespace garrowin {

class LogSink;

struct LogFileSettings {
  std::string path;
  std::uint64_t maxSize = 10485760;  // rotate before a line would pass it; 0: never
  std::uint64_t maxOldFiles = 3;     // PATH.1 (newest) to PATH.N
  // What the queue may hold (the lines with a few bytes each of framing)
  // before lines are dropped from the file.
  std::size_t queueBytes = 512 << 10;
  // How often, at most, the writer asks whether PATH is still its file.
  std::chrono::milliseconds identityCheckEvery{1000};
  // Drops after the writer has caught up and none for this long are a new
  // episode, told again in the log.
  std::chrono::milliseconds episodeQuiet{10000};
};

class LogFile final : public LogConsumer {
 public:
  // `notices` is where the writer tells of drops and failed rotations (the
  // record's log; the writer calls it with no lock held). `clock` says when
  // the identity check is due and when a drop episode is over.
  LogFile(LogFileSettings settings, LogSink& notices, platform::Clock& clock);
  // Stops the writer (see stop()).
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Opens the file for appending, creating it (mode 0600) when missing.
  // The failure's message names the path: "/var/log/x.log: Permission denied".
  Status open();
  // Starts the writer thread; lines taken before are written then.
  Status start(const platform::ThreadStarter& startThread);

  // Queues the lines, or counts them as dropped when the queue is full.
  void takeLines(const LogLines& lines) override { queue_.put(lines); }
  // A line for the file only (the start line), stamped now.
  void writeNote(std::string_view message);

  // Waits until every line taken before the call is written or dropped, or
  // `limit` passes; true when it is.
  bool flush(std::chrono::milliseconds limit) { return queue_.waitDone(limit); }
  // Lets the writer write what is queued, then ends it and waits for it.
  // Nothing is written afterwards. Idempotent.
  void stop() { queue_.stop(); }

  // Lines that never reached the file, since the start.
  std::uint64_t droppedLines() const { return drops_.total(); }
  // Those the last image of the manager counted (a swap).
  void carryDroppedLines(std::uint64_t earlier) { drops_.carry(earlier); }
  const std::string& path() const { return settings_.path; }

  // For tests: runs on the writer thread before each batch is written, with
  // no lock held, so a test can hold the writer while it fills the queue.
  // Set before start().
  std::function<void()> beforeWrite;

 private:
  enum class Kind { Line, Marker, Notice };

  // The writer thread's (before start(), the opening thread's).
  void writerLoop();
  void writeBatch(const ByteBlock& batch);
  void addLine(std::int64_t epochMillis, std::string_view message, Kind kind);
  void addMarkerIfDue();
  void flushOut();
  void clearOut();
  void rotate();
  void noteDropped(std::uint64_t lines, const std::string& reason);
  const std::string& stampSecond(std::int64_t second);

  const LogFileSettings settings_;
  LogSink& notices_;
  LogQueue queue_;
  // The writer's own (before start(), the opening thread's).
  RotatingFile file_;
  DropCount drops_;
  std::string out_;             // formatted lines not yet appended
  std::uint64_t outLines_ = 0;  // log lines in out_ (not markers or notices)
  bool outHasMarker_ = false;   // the count of missing lines leads out_
  bool outLeadIsExtra_ = false;  // out_'s first line is no log line (a count or a notice)
  bool rotationFailing_ = false;  // told once, until a rotation succeeds
  std::int64_t cachedSecond_ = INT64_MIN;
  std::string cachedStamp_;
};

}  // namespace garrowin
