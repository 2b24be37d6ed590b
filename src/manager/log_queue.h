// The log file's queue: the record's threads put lines in (with logsMu
// held, so it only copies), and the one writer thread takes all of them at
// once. Bounded: a line that does not fit is refused and counted, never
// waited for. The queue also keeps the writer's life (started, asked to
// stop, ended) and what flush() waits on, all under one leaf lock.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string_view>

#include "manager/log_consumer.h"
#include "platform/mutex.h"

namespace garrowin {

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

class LogQueue {
 public:
  // What the queue may hold: the lines with a few bytes each of framing.
  explicit LogQueue(std::size_t capacityBytes) : capacity_(capacityBytes) {}
  LogQueue(const LogQueue&) = delete;
  LogQueue& operator=(const LogQueue&) = delete;

  // Any thread (the record's, with logsMu held). Copies the lines in, or
  // counts those that do not fit as refused; once the writer has ended,
  // takes nothing.
  void put(const LogLines& lines);

  // Any thread but the writer's.
  // Marks the writer as started; false when it already was.
  bool markStarted();
  // The writer could not be started after all.
  void markNotStarted();
  // Waits until every line put before the call is written or refused, or
  // `limit` passes; true when it is.
  bool waitDone(std::chrono::milliseconds limit);
  // Asks the writer to end once it has taken what is queued, and waits
  // until it has; at once when it was never started. Idempotent.
  void stop();

  // The writer thread only.
  struct Take {
    std::uint64_t lines = 0;    // in the batch
    std::uint64_t refused = 0;  // since the last take: they came after the batch's lines
    bool stopping = false;      // the stop was asked before this take
  };
  // Waits for lines, a refusal or the stop, then trades `batch` (empty) for
  // the queue's bytes.
  Take take(ByteBlock& batch);
  // Gives the batch's buffer back once its lines are written; see the .cpp
  // for why it leaves the caches first.
  static void recycle(ByteBlock& batch);
  enum class AfterTake {
    More,     // lines came or were refused since the take
    Drained,  // nothing since
    Ended,    // nothing since and the take was the stop's: the writer ends
  };
  // Counts the take's lines as done. On Ended, `lastly` runs under the lock
  // first (stop() may destroy the queue as soon as it sees the end), and the
  // writer must touch nothing of its owner afterwards.
  AfterTake finish(const Take& take, const std::function<void()>& lastly);

  // Calls `line(epochMillis, message)` for each line of a taken batch, in order.
  template <class F>
  static void forEachLine(const ByteBlock& batch, F&& line) {
    std::size_t at = 0;
    while (at < batch.size()) {
      Header h;
      std::memcpy(&h, batch.data() + at, sizeof h);
      line(h.epochMillis, std::string_view(batch.data() + at + sizeof h, h.length));
      at += sizeof h + h.length;
    }
  }

 private:
  // A queued line: its time and length, then its bytes.
  struct Header {
    std::int64_t epochMillis;
    std::uint32_t length;
  };
  static char* putRecord(char* at, std::int64_t epochMillis, std::string_view message);
  void putOne(std::int64_t epochMillis, std::string_view message) GW_REQUIRES(mu_);
  void wakeWriter() GW_REQUIRES(mu_);

  const std::size_t capacity_;
  Mutex mu_;  // a leaf: taken under logsMu, held only to copy or swap
  std::condition_variable wake_;  // the writer waits on it, with mu_
  std::condition_variable done_;  // waitDone() and stop() wait on it, with mu_
  ByteBlock bytes_ GW_GUARDED_BY(mu_);  // records: Header, then the message
  std::uint64_t lines_ GW_GUARDED_BY(mu_) = 0;
  std::uint64_t refused_ GW_GUARDED_BY(mu_) = 0;   // since the writer's last take
  std::uint64_t offered_ GW_GUARDED_BY(mu_) = 0;   // lines put, queued or refused
  std::uint64_t finished_ GW_GUARDED_BY(mu_) = 0;  // of those, taken and done
  bool writerIdle_ GW_GUARDED_BY(mu_) = false;
  bool started_ GW_GUARDED_BY(mu_) = false;
  bool stopping_ GW_GUARDED_BY(mu_) = false;
  bool ended_ GW_GUARDED_BY(mu_) = false;
};

}  // namespace garrowin
