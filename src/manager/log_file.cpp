#include "manager/log_file.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "manager/log_sink.h"
#include "platform/cache.h"

namespace garrowin {
namespace {

// A queued line: its time and length, then its bytes.
struct Header {
  std::int64_t epochMillis;
  std::uint32_t length;
};

// Writes the record at `at`; returns where the next one goes.
char* putRecord(char* at, std::int64_t epochMillis, std::string_view message) {
  const Header h{epochMillis, static_cast<std::uint32_t>(message.size())};
  std::memcpy(at, &h, sizeof h);
  std::memcpy(at + sizeof h, message.data(), message.size());
  return at + sizeof h + message.size();
}

constexpr std::size_t kWriteChunk = 256 * 1024;  // out_ is written once it holds this much
constexpr const char* kFellBehind = "the writer fell behind";

std::string numbered(const std::string& path, std::uint64_t n) { return path + "." + std::to_string(n); }

bool exists(const std::string& path) {
  platform::FileIdentity id;
  // A path that cannot be asked about is taken as there: never overwritten.
  return !platform::identifyPath(path, id).notFound();
}

std::int64_t floorDiv(std::int64_t a, std::int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

}  // namespace

char* ByteBlock::extend(std::size_t n, std::size_t atLeast) {
  if (size_ + n > capacity_) {
    const std::size_t capacity = std::max({size_ + n, atLeast, capacity_ * 2});
    std::unique_ptr<char[]> grown(new char[capacity]);
    if (size_ > 0) std::memcpy(grown.get(), bytes_.get(), size_);
    bytes_ = std::move(grown);
    capacity_ = capacity;
  }
  char* at = bytes_.get() + size_;
  size_ += n;
  return at;
}

void ByteBlock::swap(ByteBlock& other) noexcept {
  std::swap(bytes_, other.bytes_);
  std::swap(size_, other.size_);
  std::swap(capacity_, other.capacity_);
}

LogFile::LogFile(LogFileSettings settings, LogSink& notices, platform::Clock& clock)
    : settings_(std::move(settings)), notices_(notices), clock_(clock) {}

LogFile::~LogFile() { stop(); }

Status LogFile::open() {
  const Status opened = file_.open(settings_.path);
  if (!opened.ok()) return Status::error(opened.code(), settings_.path + ": " + opened.message(), opened.systemError());
  size_ = file_.sizeAtOpen();
  lastIdentityCheck_ = clock_.now();
  return {};
}

Status LogFile::start(const platform::ThreadStarter& startThread) {
  {
    MutexLock lock(queueMu_);
    if (started_) return {};
    started_ = true;
  }
  const Status started = startThread([this] { writerLoop(); });
  if (!started.ok()) {
    MutexLock lock(queueMu_);
    started_ = false;
  }
  return started;
}

void LogFile::wakeWriter() {
  if (!writerIdle_) return;
  writerIdle_ = false;
  wake_.notify_one();
}

void LogFile::enqueue(std::int64_t epochMillis, std::string_view message) {
  const std::size_t need = sizeof(Header) + message.size();
  if (ended_) return;  // the manager is ending: nothing is written any more
  // One line longer than the whole queue still goes in alone.
  if (!queue_.empty() && queue_.size() + need > settings_.queueBytes) {
    ++overflow_;
    ++taken_;
    return;
  }
  (void)putRecord(queue_.extend(need, settings_.queueBytes), epochMillis, message);
  ++queuedLines_;
  ++taken_;
}

void LogFile::takeLines(const LogLines& lines) {
  MutexLock lock(queueMu_);
  if (ended_) return;  // the manager is ending: nothing is written any more
  std::size_t total = 0;
  for (std::size_t i = 0; i < lines.count; ++i) total += sizeof(Header) + lines[i].size();
  if (queue_.size() + total <= settings_.queueBytes) {
    // The usual case, a whole read that fits: one reservation for all of it.
    char* at = queue_.extend(total, settings_.queueBytes);
    for (std::size_t i = 0; i < lines.count; ++i) at = putRecord(at, lines.epochMillis, lines[i]);
    queuedLines_ += lines.count;
    taken_ += lines.count;
  } else {
    for (std::size_t i = 0; i < lines.count; ++i) enqueue(lines.epochMillis, lines[i]);
  }
  wakeWriter();
}

void LogFile::writeNote(std::string_view message) { takeLine(platform::nowMilliseconds(), message); }

bool LogFile::flush(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  MutexLock lock(queueMu_);
  const std::uint64_t target = taken_;
  while (finished_ < target && started_ && !ended_) {
    if (!lock.waitUntil(done_, deadline)) break;
  }
  return finished_ >= target;
}

void LogFile::stop() {
  MutexLock lock(queueMu_);
  stopping_ = true;
  if (!started_) return;
  writerIdle_ = false;
  wake_.notify_one();
  while (!ended_) lock.wait(done_);
}

void LogFile::writerLoop() {
  ByteBlock batch;
  for (;;) {
    std::uint64_t lines = 0, overflow = 0;
    bool stopping = false;
    {
      MutexLock lock(queueMu_);
      while (queue_.empty() && overflow_ == 0 && !stopping_) {
        writerIdle_ = true;
        lock.wait(wake_);
      }
      writerIdle_ = false;
      batch.swap(queue_);  // the queue goes on in the batch's old buffer
      lines = std::exchange(queuedLines_, 0);
      overflow = std::exchange(overflow_, 0);
      stopping = stopping_;
    }
    if (beforeWrite) beforeWrite();
    rotationFailedThisBatch_ = false;
    writeBatch(batch);
    // The reader copies its next lines into this buffer: out of the
    // writer's caches, they need not be taken back from its core line by
    // line, which cost the reader a third of its rate in a flood.
    platform::evictFromCaches(batch.data(), batch.size());
    batch.clear();
    // The refused lines came after this batch's and before the next one's.
    if (overflow > 0) noteDropped(overflow, kFellBehind);
    if (stopping && unwritten_ > 0) {
      // No line may follow to carry the count: it goes alone.
      addMarkerIfDue();
      flushOut();
    }
    MutexLock lock(queueMu_);
    finished_ += lines + overflow;
    // Caught up with every line, and nothing missing: the episode may end
    // (see noteDropped).
    if (queue_.empty() && overflow_ == 0 && overflow == 0 && unwritten_ == 0) caughtUp_ = true;
    // Ends only after a batch taken once the stop was asked: a stop that
    // came while this batch was written goes round once more, so that the
    // count of the lines this batch found dropped is written too.
    if (stopping && queue_.empty() && overflow_ == 0) {
      file_.close();
      ended_ = true;
      // Under the lock: stop() may destroy this object as soon as it sees ended_.
      done_.notify_all();
      return;
    }
    done_.notify_all();
  }
}

void LogFile::writeBatch(const ByteBlock& batch) {
  if (clock_.now() - lastIdentityCheck_ >= settings_.identityCheckEvery) checkIdentity();
  std::size_t at = 0;
  while (at < batch.size()) {
    Header h;
    std::memcpy(&h, batch.data() + at, sizeof h);
    addLine(h.epochMillis, std::string_view(batch.data() + at + sizeof h, h.length), Kind::Line);
    at += sizeof h + h.length;
  }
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
  if (!out_.empty() || unwritten_ == 0) return;
  addLine(platform::nowMilliseconds(),
          std::to_string(unwritten_) + " lines were not written (" + unwrittenWhy_ + ")", Kind::Marker);
}

void LogFile::addLine(std::int64_t epochMillis, std::string_view message, Kind kind) {
  if (kind == Kind::Line) addMarkerIfDue();
  const std::int64_t second = floorDiv(epochMillis, 1000);
  const int millis = static_cast<int>(epochMillis - second * 1000);
  const std::string& stamp = stampSecond(second);
  const std::size_t length = stamp.size() + 4 + 1 + message.size() + 1;
  // Rotation happens between lines only; a line longer than the size goes
  // alone into a file of its own.
  const std::uint64_t ahead = size_ + out_.size();

  if (settings_.maxSize > 0 && file_.isOpen() && file_.regular() && ahead > 0 &&
      ahead + length > settings_.maxSize && !rotationFailedThisBatch_) {
    flushOut();
    rotate();
    // The count belongs before the lines in the new file as well.
    if (kind == Kind::Line && unwritten_ > 0) addMarkerIfDue();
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
  if (!file_.isOpen() && !reopen()) {
    out_.clear();
    outLines_ = 0;
    outHasMarker_ = outLeadIsExtra_ = false;
    return;
  }
  // After a torn line, a line break first (not a line of its own).
  const std::size_t lead = tornLine_ ? 1 : 0;
  if (tornLine_) out_.insert(out_.begin(), '\n');
  const std::uint64_t before = size_;
  std::size_t written = 0;
  const Status wrote = file_.write(out_.data(), out_.size(), written);
  if (wrote.ok()) {
    size_ += out_.size();
    tornLine_ = false;
    if (outHasMarker_) {
      unwritten_ = 0;
      unwrittenWhy_.clear();
    }
  } else {
    // The whole lines that went in stay; a part of one is taken back, so
    // that no line is left half written (if even that fails, the next
    // write starts a new line).
    std::size_t whole = 0;
    if (written > 0) {
      const std::size_t lastBreak = out_.rfind('\n', written - 1);
      whole = lastBreak == std::string::npos ? 0 : lastBreak + 1;
    }
    if (whole < written && !file_.truncate(before + whole).ok()) {
      size_ = before + written;
      tornLine_ = true;
    } else {
      size_ = before + whole;
      tornLine_ = false;
    }
    std::uint64_t kept = 0;
    for (std::size_t i = lead; i < whole; ++i) kept += out_[i] == '\n';
    // Only the first line can be other than a log line (a count or a notice).
    if (kept > 0 && outLeadIsExtra_) {
      --kept;
      if (outHasMarker_) {
        unwritten_ = 0;
        unwrittenWhy_.clear();
      }
    }
    noteDropped(outLines_ - kept, wrote.message());
  }
  out_.clear();
  outLines_ = 0;
  outHasMarker_ = outLeadIsExtra_ = false;
}

bool LogFile::reopen() {
  const Status opened = file_.open(settings_.path);
  if (!opened.ok()) {
    noteDropped(outLines_, opened.message());
    return false;
  }
  size_ = file_.sizeAtOpen();
  tornLine_ = false;
  return true;
}

void LogFile::checkIdentity() {
  lastIdentityCheck_ = clock_.now();
  if (!file_.isOpen()) return;  // the next write opens the path anyway
  platform::FileIdentity now;
  const Status asked = platform::identifyPath(settings_.path, now);
  // Moved away or replaced (logrotate's default): the path gets a new file.
  if (asked.notFound() || (asked.ok() && !(now == file_.identity()))) {
    file_.close();
    (void)reopen();
  }
}

Status LogFile::shiftOldFiles() {
  const std::string& path = settings_.path;
  const std::uint64_t n = settings_.maxOldFiles;
  // Only the run of old files from PATH.1 up to the first gap moves, so a
  // rotation that failed halfway and is tried again deletes nothing twice.
  std::uint64_t gap = 1;
  while (gap <= n && exists(numbered(path, gap))) ++gap;
  if (gap > n) {
    gap = n;
    if (const Status removed = platform::removeFile(numbered(path, n)); !removed.ok() && !removed.notFound())
      return Status::failed("delete " + numbered(path, n) + ": " + removed.message(), removed.systemError());
  }
  for (std::uint64_t i = gap; i > 1; --i) {
    if (const Status moved = platform::renameReplacing(numbered(path, i - 1), numbered(path, i)); !moved.ok())
      return Status::failed("rename " + numbered(path, i - 1) + " to " + numbered(path, i) + ": " + moved.message(),
                            moved.systemError());
  }
  return {};
}

void LogFile::rotate() {
  const std::string& path = settings_.path;
  Status failed = shiftOldFiles();
  if (failed.ok()) {
#ifdef _WIN32
    // An open file cannot be renamed here: closed first, reopened below.
    file_.close();
#endif
    const Status moved = settings_.maxOldFiles == 0 ? platform::removeFile(path)
                                                    : platform::renameReplacing(path, numbered(path, 1));
    if (!moved.ok())
      failed = Status::failed((settings_.maxOldFiles == 0 ? "delete " + path
                                                          : "rename " + path + " to " + numbered(path, 1)) +
                                  ": " + moved.message(),
                              moved.systemError());
  }
  if (failed.ok()) {
    // Files beyond the count (a smaller count than the last run's) go too.
    for (std::uint64_t i = settings_.maxOldFiles + 1; platform::removeFile(numbered(path, i)).ok(); ++i) {
    }
    rotationFailing_ = false;
    file_.close();
    (void)reopen();
    return;
  }
  // The lines stay in the current file; the next line past the size, in a
  // later batch, tries again.
  rotationFailedThisBatch_ = true;
  if (!file_.isOpen()) (void)reopen();
  if (!rotationFailing_) {
    rotationFailing_ = true;
    const std::string line = "Log file rotation failed: " + failed.message() + "; lines stay in " + path;
    addLine(platform::nowMilliseconds(), line, Kind::Notice);
    tell(line);
  }
}

void LogFile::noteDropped(std::uint64_t lines, const std::string& reason) {
  if (lines == 0) return;
  dropped_.fetch_add(lines, std::memory_order_relaxed);
  unwritten_ += lines;
  if (unwrittenWhy_.find(reason) == std::string::npos)
    unwrittenWhy_ += (unwrittenWhy_.empty() ? "" : "; ") + reason;
  // An episode ended if the writer had caught up since its last drop and
  // that drop is a while ago: a flood that the writer keeps up with now and
  // then stays one episode.
  const auto now = clock_.now();
  if (episode_ && caughtUp_ && now - lastDrop_ >= settings_.episodeQuiet) {
    episode_ = false;
    episodeWhy_.clear();
  }
  lastDrop_ = now;
  caughtUp_ = false;
  // Once per episode, and once more for each new reason within it.
  if (!episode_ || episodeWhy_.find(reason) == std::string::npos) {
    episode_ = true;
    episodeWhy_ += reason + "\n";
    tell("Log file " + settings_.path + ": " + reason + "; lines are being dropped");
  }
}

void LogFile::tell(const std::string& message) { notices_.appendLog(message); }

}  // namespace garrowin
