// The newest lines of the manager's log, in a ring of fixed capacity.
// Not synchronised: the GUI record guards it with logsMu.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace garrowin {

class LogBuffer {
 public:
  static constexpr std::size_t kCapacity = 1000;

  // Adds "[HH:MM:SS] message" stamped with `epochSeconds` in local time.
  // When full, the oldest line is dropped; its slot (and its memory) is reused.
  void append(std::int64_t epochSeconds, std::string_view message);
  // The same for each of `count` messages, in order, with one stamp. Lines
  // that the batch itself would push out of the ring are only counted: the
  // ring ends as it would after one append each, and no reader can look in
  // between, since the record appends a batch under one hold of logsMu.
  void appendAll(std::int64_t epochSeconds, const std::string_view* messages, std::size_t count);

  // The ring as the last image of the manager left it: `lines` (as
  // snapshot() gives them), the newest numbered `version`.
  void restore(std::uint64_t version, std::vector<std::string> lines);

  // All lines, oldest first.
  std::vector<std::string> snapshot() const;
  // Calls `fn` on each line, oldest first, without copying.
  template <typename Fn>
  void forEach(Fn&& fn) const {
    for (std::size_t i = 0; i < size_; ++i) fn(ring_[(head_ + i) % ring_.size()]);
  }
  // Grows with every append: equal versions mean equal contents. It is also
  // the sequence number of the newest line: the n-th line ever appended has
  // number n, whether or not it is still held.
  std::uint64_t version() const { return version_; }
  // The sequence number of the oldest line held (version() + 1 when empty).
  std::uint64_t firstSeq() const { return version_ - size_ + 1; }
  // Calls `fn(seq, line)` on each line numbered above `seq`, oldest first,
  // at most `limit` of them; returns how many.
  template <typename Fn>
  std::size_t forEachAfter(std::uint64_t seq, std::size_t limit, Fn&& fn) const {
    std::uint64_t first = firstSeq();
    std::size_t skip = seq >= first ? static_cast<std::size_t>(seq - first + 1) : 0;
    std::size_t n = 0;
    for (std::size_t i = skip; i < size_ && n < limit; ++i, ++n)
      fn(first + i, ring_[(head_ + i) % ring_.size()]);
    return n;
  }

 private:
  const std::string& timeText(std::int64_t epochSeconds);
  // Writes "[time] message" into the next slot (a new one, or the oldest's).
  void store(const std::string& time, std::string_view message);

  std::vector<std::string> ring_;  // grows to kCapacity, then slots are reused
  std::size_t head_ = 0;           // index of the oldest line once full
  std::size_t size_ = 0;
  std::uint64_t version_ = 0;
  std::int64_t cachedSecond_ = INT64_MIN;
  std::string cachedTime_;         // formatted once per second
};

}  // namespace garrowin
