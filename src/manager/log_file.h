// The log file: every line that enters the log, appended to a file with
// its date, rotated by size, and never in the way of the log itself.
//
// The record hands each line to takeLines() with logsMu held; that only
// copies it into a bounded queue (or counts it as dropped when the queue is
// full) and returns. A writer thread of its own takes the whole queue at
// once and owns everything else: the file, its size and rotation, the check
// that the path is still the open file, the drop count and the notices. So
// the output readers, the ring, the page and the streams never wait on the
// disk; a slow or full disk costs the file lines, never the log.
//
// Lines in the file: "2026-12-17T21:04:05.123+01:00 message\n" (local time
// with milliseconds and the zone's offset). A line break inside a message
// becomes a blank, so that every line of the file starts with its date.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "manager/log_consumer.h"
#include "platform/append_file.h"
#include "platform/clock.h"
#include "platform/mutex.h"
#include "platform/status.h"
#include "platform/thread_start.h"

namespace garrowin {

class LogSink;

// Bytes appended without first being zeroed, in a buffer that keeps its
// size once grown (the queue and the writer's batch trade theirs).
class ByteBlock {
 public:
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  const char* data() const { return bytes_.get(); }
  void clear() { size_ = 0; }
  // `n` more bytes at the end, for the caller to fill; grows to at least `atLeast`.
  char* extend(std::size_t n, std::size_t atLeast);
  void swap(ByteBlock& other) noexcept;

 private:
  std::unique_ptr<char[]> bytes_;
  std::size_t size_ = 0, capacity_ = 0;
};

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
  // the identity check is due.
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
  void takeLines(const LogLines& lines) override;
  // A line for the file only (the start line), stamped now.
  void writeNote(std::string_view message);

  // Waits until every line taken before the call is written or dropped, or
  // `limit` passes; true when it is.
  bool flush(std::chrono::milliseconds limit);
  // Lets the writer write what is queued, then ends it and waits for it.
  // Nothing is written afterwards. Idempotent.
  void stop();

  // Lines that never reached the file, since the start.
  std::uint64_t droppedLines() const { return dropped_.load(std::memory_order_relaxed); }
  const std::string& path() const { return settings_.path; }

  // For tests: runs on the writer thread before each batch is written, with
  // no lock held, so a test can hold the writer while it fills the queue.
  // Set before start().
  std::function<void()> beforeWrite;

 private:
  enum class Kind { Line, Marker, Notice };

  void enqueue(std::int64_t epochMillis, std::string_view message) GW_REQUIRES(queueMu_);
  void wakeWriter() GW_REQUIRES(queueMu_);
  void writerLoop();
  void writeBatch(const ByteBlock& batch);
  void addLine(std::int64_t epochMillis, std::string_view message, Kind kind);
  void addMarkerIfDue();
  void flushOut();
  void rotate();
  Status shiftOldFiles();
  void checkIdentity();
  bool reopen();
  void noteDropped(std::uint64_t lines, const std::string& reason);
  void tell(const std::string& message);
  const std::string& stampSecond(std::int64_t second);

  const LogFileSettings settings_;
  LogSink& notices_;
  platform::Clock& clock_;
  std::atomic<std::uint64_t> dropped_{0};

  Mutex queueMu_;  // a leaf: taken under logsMu, held only to copy or swap
  std::condition_variable wake_;   // the writer waits on it, with queueMu_
  std::condition_variable done_;   // flush() and stop() wait on it, with queueMu_
  ByteBlock queue_ GW_GUARDED_BY(queueMu_);  // records: time, length, bytes
  std::uint64_t queuedLines_ GW_GUARDED_BY(queueMu_) = 0;
  std::uint64_t overflow_ GW_GUARDED_BY(queueMu_) = 0;  // refused since the writer's last take
  std::uint64_t taken_ GW_GUARDED_BY(queueMu_) = 0;      // lines offered, queued or refused
  std::uint64_t finished_ GW_GUARDED_BY(queueMu_) = 0;   // of those, written or dropped
  bool writerIdle_ GW_GUARDED_BY(queueMu_) = false;
  bool started_ GW_GUARDED_BY(queueMu_) = false;
  bool stopping_ GW_GUARDED_BY(queueMu_) = false;
  bool ended_ GW_GUARDED_BY(queueMu_) = false;

  // The writer's own (before start(), the opening thread's).
  platform::AppendFile file_;
  std::uint64_t size_ = 0;
  std::string out_;            // formatted lines not yet written
  std::uint64_t outLines_ = 0;  // log lines in out_ (not markers or notices)
  bool outHasMarker_ = false;   // the count of missing lines leads out_
  bool outLeadIsExtra_ = false;  // out_'s first line is no log line (a count or a notice)
  bool tornLine_ = false;       // a failed write left part of a line in the file
  std::uint64_t unwritten_ = 0;  // lines missing since the last marker
  std::string unwrittenWhy_;
  bool episode_ = false;         // lines are being dropped; the record was told
  std::string episodeWhy_;       // the reasons it was told of
  bool caughtUp_ = false;        // every line since the last drop was written
  platform::Clock::TimePoint lastDrop_{};
  bool rotationFailing_ = false;
  bool rotationFailedThisBatch_ = false;
  platform::Clock::TimePoint lastIdentityCheck_{};
  std::int64_t cachedSecond_ = INT64_MIN;
  std::string cachedStamp_;
};

}  // namespace garrowin
