/*
 * Formats each line with a time text cached per second, then stores it in a ring that overwrites
 * in place once full; snapshot() copies the lines out.
 */
#include "manager/log_buffer.h"

#include "platform/clock.h"

namespace garrowin {

const std::string& LogBuffer::timeText(std::int64_t epochSeconds) {
  if (epochSeconds != cachedSecond_) {
    cachedTime_ = platform::localTimeOfDay(epochSeconds);
    cachedSecond_ = epochSeconds;
  }
  return cachedTime_;
}

void LogBuffer::append(std::int64_t epochSeconds, std::string_view message) {
  ++version_;
  const std::string& time = timeText(epochSeconds);
  std::string* slot;
  if (ring_.size() < kCapacity) {
    slot = &ring_.emplace_back();
    ++size_;
  } else {
    slot = &ring_[head_];
    head_ = (head_ + 1) % kCapacity;
  }
  // clear() keeps the slot's allocation, so a full ring reuses its memory.
  slot->clear();
  slot->reserve(time.size() + 3 + message.size());
  slot->append("[").append(time).append("] ").append(message);
}

std::vector<std::string> LogBuffer::snapshot() const {
  std::vector<std::string> out;
  out.reserve(size_);
  // An empty ring skips the loop, so the modulo never divides by zero.
  for (std::size_t i = 0; i < size_; ++i) out.push_back(ring_[(head_ + i) % ring_.size()]);
  return out;
}

}  // namespace garrowin
