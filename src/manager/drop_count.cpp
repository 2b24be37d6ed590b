#include "manager/drop_count.h"

namespace garrowin {

bool DropCount::add(std::uint64_t lines, const std::string& reason) {
  if (lines == 0) return false;
  total_.fetch_add(lines, std::memory_order_relaxed);
  missing_ += lines;
  if (missingWhy_.find(reason) == std::string::npos) missingWhy_ += (missingWhy_.empty() ? "" : "; ") + reason;
  // An episode ended if the writer had caught up since its last drop and
  // that drop is a while ago: a flood that the writer keeps up with now and
  // then stays one episode.
  const auto now = clock_.now();
  if (episode_ && caughtUp_ && now - lastDrop_ >= episodeQuiet_) {
    episode_ = false;
    episodeWhy_.clear();
  }
  lastDrop_ = now;
  caughtUp_ = false;
  if (episode_ && episodeWhy_.find(reason) != std::string::npos) return false;
  episode_ = true;
  episodeWhy_ += reason + "\n";
  return true;
}

std::string DropCount::marker() const {
  return std::to_string(missing_) + " lines were not written (" + missingWhy_ + ")";
}

void DropCount::markerWritten() {
  missing_ = 0;
  missingWhy_.clear();
}

}  // namespace garrowin
