#include "manager/log_buffer.h"

#include <algorithm>

#include "platform/clock.h"

namespace garrowin {

const std::string& LogBuffer::timeText(std::int64_t epochSeconds) {
  if (epochSeconds != cachedSecond_) {
    cachedTime_ = platform::localTimeOfDay(epochSeconds);
    cachedSecond_ = epochSeconds;
  }
  return cachedTime_;
}

void LogBuffer::store(const std::string& time, std::string_view message) {
  std::string* slot;
  if (ring_.size() < kCapacity) {
    slot = &ring_.emplace_back();
    ++size_;
  } else {
    slot = &ring_[head_];
    head_ = head_ + 1 == kCapacity ? 0 : head_ + 1;
  }
  // clear() keeps the slot's allocation, so a full ring reuses its memory.
  slot->clear();
  slot->reserve(time.size() + 3 + message.size());
  slot->append("[").append(time).append("] ").append(message);
}

void LogBuffer::append(std::int64_t epochSeconds, std::string_view message) {
  ++version_;
  store(timeText(epochSeconds), message);
}

void LogBuffer::appendAll(std::int64_t epochSeconds, const std::string_view* messages, std::size_t count) {
  const std::string& time = timeText(epochSeconds);
  const std::size_t skipped = count > kCapacity ? count - kCapacity : 0;
  if (skipped > 0) {
    // The skipped lines would have taken the slots in turn: where the ring
    // would have begun after them is where the kept ones begin.
    version_ += skipped;
    if (ring_.size() < kCapacity) {
      // Filling a ring that is not yet full: the first lines fill it, the
      // rest go round; the slots are made now so that the indices hold.
      std::size_t add = std::min(skipped, kCapacity - ring_.size());
      for (std::size_t i = 0; i < add; ++i) ring_.emplace_back();
      size_ += add;
      head_ = (head_ + (skipped - add)) % kCapacity;
    } else {
      head_ = (head_ + skipped) % kCapacity;
    }
  }
  for (std::size_t i = skipped; i < count; ++i) {
    ++version_;
    store(time, messages[i]);
  }
}

std::vector<std::string> LogBuffer::snapshot() const {
  std::vector<std::string> out;
  out.reserve(size_);
  // An empty ring skips the loop, so the modulo never divides by zero.
  for (std::size_t i = 0; i < size_; ++i) out.push_back(ring_[(head_ + i) % ring_.size()]);
  return out;
}

}  // namespace garrowin

namespace garrowin {

void LogBuffer::restore(std::uint64_t version, std::vector<std::string> lines) {
  if (lines.size() > kCapacity) lines.erase(lines.begin(), lines.end() - kCapacity);
  if (lines.size() > version) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(version));
  ring_ = std::move(lines);
  head_ = 0;
  size_ = ring_.size();
  version_ = version;
}

}  // namespace garrowin
