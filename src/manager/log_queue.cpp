#include "manager/log_queue.h"

#include <algorithm>
#include <utility>

#include "platform/cache.h"

namespace garrowin {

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

char* LogQueue::putRecord(char* at, std::int64_t epochMillis, std::string_view message) {
  const Header h{epochMillis, static_cast<std::uint32_t>(message.size())};
  std::memcpy(at, &h, sizeof h);
  std::memcpy(at + sizeof h, message.data(), message.size());
  return at + sizeof h + message.size();
}

void LogQueue::putOne(std::int64_t epochMillis, std::string_view message) {
  const std::size_t need = sizeof(Header) + message.size();
  ++offered_;
  // One line longer than the whole queue still goes in alone.
  if (!bytes_.empty() && bytes_.size() + need > capacity_) {
    ++refused_;
    return;
  }
  (void)putRecord(bytes_.extend(need, capacity_), epochMillis, message);
  ++lines_;
}

void LogQueue::put(const LogLines& lines) {
  MutexLock lock(mu_);
  if (ended_) return;  // the manager is ending: nothing is written any more
  std::size_t total = 0;
  for (std::size_t i = 0; i < lines.count; ++i) total += sizeof(Header) + lines[i].size();
  if (bytes_.size() + total <= capacity_) {
    // The usual case, a whole read that fits: one reservation for all of it.
    char* at = bytes_.extend(total, capacity_);
    for (std::size_t i = 0; i < lines.count; ++i) at = putRecord(at, lines.epochMillis, lines[i]);
    lines_ += lines.count;
    offered_ += lines.count;
  } else {
    for (std::size_t i = 0; i < lines.count; ++i) putOne(lines.epochMillis, lines[i]);
  }
  wakeWriter();
}

void LogQueue::wakeWriter() {
  if (!writerIdle_) return;
  writerIdle_ = false;
  wake_.notify_one();
}

bool LogQueue::markStarted() {
  MutexLock lock(mu_);
  if (started_) return false;
  started_ = true;
  return true;
}

void LogQueue::markNotStarted() {
  MutexLock lock(mu_);
  started_ = false;
}

bool LogQueue::waitDone(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  MutexLock lock(mu_);
  const std::uint64_t target = offered_;
  while (finished_ < target && started_ && !ended_) {
    if (!lock.waitUntil(done_, deadline)) break;
  }
  return finished_ >= target;
}

void LogQueue::stop() {
  MutexLock lock(mu_);
  stopping_ = true;
  if (!started_) return;
  writerIdle_ = false;
  wake_.notify_one();
  while (!ended_) lock.wait(done_);
}

LogQueue::Take LogQueue::take(ByteBlock& batch) {
  MutexLock lock(mu_);
  while (bytes_.empty() && refused_ == 0 && !stopping_) {
    writerIdle_ = true;
    lock.wait(wake_);
  }
  writerIdle_ = false;
  batch.swap(bytes_);  // the queue goes on in the batch's old buffer
  return Take{std::exchange(lines_, 0), std::exchange(refused_, 0), stopping_};
}

// The two buffers take turns: the one the writer has just read becomes the
// queue at the next take, and the record's threads copy their next lines
// into it. Left in the writer's caches, each of its cache lines would be
// taken back from the writer's core by the reader's store, one by one: that
// cost the readers of a flood 35 to 45 % of their rate. Dropped from every
// cache here, the stores find the lines in memory, which the processor
// streams. Measured by bench/log_file.sh (docs/benchmarks.md, "Log file"):
// with a file, the flood keeps 0.87 to 0.95 of its rate without one, where
// it kept 0.55 to 0.65 without the eviction.
void LogQueue::recycle(ByteBlock& batch) {
  platform::evictFromCaches(batch.data(), batch.size());
  batch.clear();
}

LogQueue::AfterTake LogQueue::finish(const Take& take, const std::function<void()>& lastly) {
  MutexLock lock(mu_);
  finished_ += take.lines + take.refused;
  const bool drained = bytes_.empty() && refused_ == 0;
  // Ends only after a batch taken once the stop was asked: a stop that came
  // while this batch was written goes round once more, so that the count of
  // the lines this batch found dropped is written too.
  if (take.stopping && drained) {
    lastly();
    ended_ = true;
    // Under the lock: stop() may destroy the queue as soon as it sees ended_.
    done_.notify_all();
    return AfterTake::Ended;
  }
  done_.notify_all();
  return drained ? AfterTake::Drained : AfterTake::More;
}

}  // namespace garrowin
