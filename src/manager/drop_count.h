// The count of the lines that never reached the log file, and when the
// record is told of it. A drop is told once per episode (and once more for
// each new reason within it), and the file gets a line with the count of
// the missing lines ahead of the next line that reaches it.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "platform/clock.h"

namespace garrowin {

class DropCount {
 public:
  // Drops after the writer has caught up and none for `episodeQuiet` are a
  // new episode; `clock` says when.
  DropCount(std::chrono::milliseconds episodeQuiet, platform::Clock& clock)
      : episodeQuiet_(episodeQuiet), clock_(clock) {}

  // Any thread: the lines dropped since the start.
  std::uint64_t total() const { return total_.load(std::memory_order_relaxed); }
  // The drops the last image of the manager counted (a swap), before any here.
  void carry(std::uint64_t earlier) { total_.fetch_add(earlier, std::memory_order_relaxed); }

  // The rest is the writer thread's.
  // Counts `lines` as missing, for `reason`. True when the record is to be
  // told: the first drop of an episode, or a reason new to it.
  bool add(std::uint64_t lines, const std::string& reason);
  // Lines missing since the count last reached the file.
  std::uint64_t missing() const { return missing_; }
  // The line that tells of them: "12 lines were not written (REASONS)".
  std::string marker() const;
  // The marker reached the file: nothing is missing any more.
  void markerWritten();
  // Every line since the last drop was written: the episode may end.
  void caughtUp() { caughtUp_ = true; }

 private:
  const std::chrono::milliseconds episodeQuiet_;
  platform::Clock& clock_;
  std::atomic<std::uint64_t> total_{0};
  std::uint64_t missing_ = 0;
  std::string missingWhy_;   // the reasons, "; " between them
  bool episode_ = false;     // the record was told
  std::string episodeWhy_;   // the reasons it was told of
  bool caughtUp_ = false;
  platform::Clock::TimePoint lastDrop_{};
};

}  // namespace garrowin
