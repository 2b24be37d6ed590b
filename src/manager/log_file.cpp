/*
 * Turns queued log lines into dated lines of a size-rotated file, on one writer thread. Callers
 * only put lines into queue_; writerLoop takes them as a batch, addLine formats them into out_,
 * and flushOut appends that to file_ when it is large, before a rotation and at the end of a
 * batch. Lines the queue refused or an append lost are counted in drops_. Once the writer runs,
 * out_, its counters and the stamp cache are its alone, so they need no lock.
 */
#include "manager/log_file.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "manager/log_sink.h"

namespace garrowin {
namespace {

constexpr std::size_t kWriteChunk = 256 * 1024;  // out_ is written once it holds this much
constexpr const char* kFellBehind = "the writer fell behind";

// Rounds down for a negative time too, so that the milliseconds left over stay within 0 to 999: -1
// ms gives second -1 and 999 ms, where plain division gives 0 and -1.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

}  // namespace

LogFile::LogFile(LogFileSettings settings, LogSink& notices, platform::Clock& clock)
    : settings_(std::move(settings)),
      notices_(notices),
      queue_(settings_.queueBytes),
      file_(settings_.path, settings_.maxSize, settings_.maxOldFiles, settings_.identityCheckEvery, clock),
      drops_(settings_.episodeQuiet, clock) {}

LogFile::~LogFile() { stop(); }

Status LogFile::open() { return file_.open(); }

Status LogFile::start(const platform::ThreadStarter& startThread) {
  if (!queue_.markStarted()) return {};
  const Status started = startThread([this] { writerLoop(); });
  // Otherwise stop() would wait for the end of a writer that never ran.
  if (!started.ok()) queue_.markNotStarted();
  return started;
}

void LogFile::writeNote(std::string_view message) { takeLine(platform::nowMilliseconds(), message); }

void LogFile::writerLoop() {
  ByteBlock batch;
  for (;;) {
    const LogQueue::Take take = queue_.take(batch);
    if (beforeWrite) beforeWrite();
    writeBatch(batch);
    LogQueue::recycle(batch);
    // The refused lines came after this batch's and before the next one's.
    if (take.refused > 0) noteDropped(take.refused, kFellBehind);
    if (take.stopping && drops_.missing() > 0) {
      // No line may follow to carry the count: it goes alone.
      addMarkerIfDue();
      flushOut();
    }
    // Last in the round: this counts the batch as done and wakes flush(), so its lines must be
    // written or counted as dropped by now.
    const LogQueue::AfterTake after = queue_.finish(take, [this] { file_.close(); });
    if (after == LogQueue::AfterTake::Ended) return;  // this object may be gone already
    // Caught up with every line, and nothing missing: the episode may end.
    if (after == LogQueue::AfterTake::Drained && take.refused == 0 && drops_.missing() == 0) drops_.caughtUp();
  }
}

void LogFile::writeBatch(const ByteBlock& batch) {
  file_.beginBatch();
  LogQueue::forEachLine(batch, [this](std::int64_t epochMillis, std::string_view message) {
    addLine(epochMillis, message, Kind::Line);
  });
  flushOut();
}

const std::string& LogFile::stampSecond(std::int64_t second) {
  if (second != cachedSecond_) {
    cachedStamp_ = platform::localRfc3339(second);  // "2026-12-17T21:04:05+01:00"
    cachedSecond_ = second;
  }
  return cachedStamp_;
}

void LogFile::addMarkerIfDue() {
  // drops_ hears of a written marker only in flushOut(), so without the test of out_ each line
  // until then would bring another marker.
  if (!out_.empty() || drops_.missing() == 0) return;
  addLine(platform::nowMilliseconds(), drops_.marker(), Kind::Marker);
}

void LogFile::addLine(std::int64_t epochMillis, std::string_view message, Kind kind) {
  if (kind == Kind::Line) addMarkerIfDue();
  const std::int64_t second = floorDiv(epochMillis, 1000);
  const int millis = static_cast<int>(epochMillis - second * 1000);
  const std::string& stamp = stampSecond(second);
  // Stamp, milliseconds, blank, message, line break: a message of 10 bytes makes 25 + 4 + 1 + 10 +
  // 1 = 41.
  const std::size_t length = stamp.size() + 4 + 1 + message.size() + 1;
  if (file_.rotationDue(out_.size(), length)) {
    // The pending lines were measured against the current file, so they go into it before it is
    // moved.
    flushOut();
    rotate();
    // The count belongs before the lines in the new file as well.
    if (kind == Kind::Line) addMarkerIfDue();
  }
  if (out_.empty()) outLeadIsExtra_ = kind != Kind::Line;
  out_.append(stamp, 0, 19);  // up to the seconds
  out_ += '.';
  out_ += static_cast<char>('0' + millis / 100);
  out_ += static_cast<char>('0' + millis / 10 % 10);
  out_ += static_cast<char>('0' + millis % 10);
  out_.append(stamp, 19, std::string::npos);  // the offset
  out_ += ' ';
  const std::size_t body = out_.size();
  out_.append(message);
  if (std::memchr(message.data(), '\n', message.size()) || std::memchr(message.data(), '\r', message.size())) {
    // Starts at body because the breaks that end earlier lines in out_ must stay; flushOut()
    // counts lines by them.
    for (std::size_t i = body; i < out_.size(); ++i)
      if (out_[i] == '\n' || out_[i] == '\r') out_[i] = ' ';
  }
  out_ += '\n';
  if (kind == Kind::Line) ++outLines_;
  if (kind == Kind::Marker) outHasMarker_ = true;
  if (out_.size() >= kWriteChunk) flushOut();
}

void LogFile::flushOut() {
  if (out_.empty()) return;
  const platform::IoResult appended = file_.append(out_);
  if (appended.outcome == platform::IoOutcome::Data) {
    if (outHasMarker_) drops_.markerWritten();
    clearOut();
    return;
  }
  std::uint64_t keptLines =
      static_cast<std::uint64_t>(std::count(out_.begin(), out_.begin() + appended.bytes, '\n'));
  // Only the first line can be other than a log line (a count or a notice).
  if (keptLines > 0 && outLeadIsExtra_) {
    --keptLines;
    if (outHasMarker_) drops_.markerWritten();
  }
  // With a marker and three lines pending, two line breaks kept mean one line kept and two
  // dropped.
  noteDropped(outLines_ - keptLines, appended.error.message());
  clearOut();
}

void LogFile::clearOut() {
  out_.clear();
  outLines_ = 0;
  outHasMarker_ = outLeadIsExtra_ = false;
}

void LogFile::rotate() {
  const Status rotated = file_.rotate();
  if (rotated.ok()) {
    rotationFailing_ = false;
    return;
  }
  if (rotationFailing_) return;
  rotationFailing_ = true;
  const std::string line = "Log file rotation failed: " + rotated.message() + "; lines stay in " + settings_.path;
  // Does not come back into rotate(): after a failure, file_ reports no rotation due until the
  // next batch.
  addLine(platform::nowMilliseconds(), line, Kind::Notice);
  notices_.appendLog(line);
}

void LogFile::noteDropped(std::uint64_t lines, const std::string& reason) {
  if (drops_.add(lines, reason))
    notices_.appendLog("Log file " + settings_.path + ": " + reason + "; lines are being dropped");
}

}  // namespace garrowin
