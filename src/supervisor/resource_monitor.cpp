#include "supervisor/resource_monitor.h"

#include <algorithm>

namespace garrowin {

void ResourceMonitor::carry(const ResourceHistory& history) {
  MutexLock lock(mu_);
  launch_ = history.launch;
  ring_.assign(history.samples.size() > kCapacity ? history.samples.end() - kCapacity : history.samples.begin(),
               history.samples.end());
  ring_.reserve(kCapacity);
  next_ = ring_.size() % kCapacity;
  lastCpu_ = ring_.empty() ? 0 : ring_.back().cpuSeconds;
  lastAt_ = clock_.now();
  carried_ = history.sampling;
  ended_ = finished_ = !history.sampling;
  // The samples keep their rhythm: the next one is due a second after the
  // last one the last image took.
  if (carried_ && !ring_.empty()) {
    const std::int64_t ahead = ring_.back().at + 1 - clock_.epochSeconds();
    resumeAt_ = lastAt_ + std::chrono::seconds(std::clamp<std::int64_t>(ahead, 0, 1));
  }
}

void ResourceMonitor::beginLaunch(const Launch& launch) {
  {
    MutexLock lock(mu_);
    // The launch the last image sampled goes on where it was.
    if (carried_ && launch.number == launch_) {
      carried_ = false;
      return;
    }
    carried_ = false;
    resumeAt_.reset();
    launch_ = launch.number;
    ended_ = finished_ = false;
    ring_.clear();
    ring_.reserve(kCapacity);
    next_ = 0;
    // The group starts from nothing: the first sample's share counts from here.
    lastCpu_ = 0;
    lastAt_ = clock_.now();
  }
  wake_.notify_all();
}

bool ResourceMonitor::over(const Launch& launch) const { return shutdown_ || launch.number != launch_; }

void ResourceMonitor::append(const platform::GroupUsage& usage, platform::Clock::TimePoint at, std::int64_t stamp) {
  ResourceSample s;
  s.at = stamp;
  s.cpuSeconds = usage.cpuSeconds;
  s.memoryBytes = usage.residentBytes;
  s.processes = usage.processes;
  const double elapsed = std::chrono::duration<double>(at - lastAt_).count();
  // A member that ends takes its CPU time with it: the sum may fall, which
  // is no negative use.
  if (elapsed > 0) s.cpuPercent = std::max(0.0, (usage.cpuSeconds - lastCpu_) / elapsed * 100.0);
  lastCpu_ = usage.cpuSeconds;
  lastAt_ = at;
  if (ring_.size() < kCapacity) {
    ring_.push_back(s);
  } else {
    ring_[next_] = s;
  }
  next_ = (next_ + 1) % kCapacity;
}

namespace {

// Each sample is stamped with the time its tick was due, counted on the
// steady clock from the launch's first tick, and not with the wall time
// its read ended: a slow read across a second's end, then a quick one,
// would otherwise share a second. The wall clock is read again only when it
// has moved away (a step of the system's time, a suspend).
class TickStamps {
 public:
  explicit TickStamps(const platform::Clock& clock) : clock_(clock) {}

  std::int64_t stamp(platform::Clock::TimePoint due) {
    const std::int64_t wall = clock_.epochSeconds();
    std::int64_t at = base_ + std::chrono::duration_cast<std::chrono::seconds>(due - baseDue_).count();
    if (!based_ || at < wall - kDrift || at > wall + kDrift) {
      based_ = true;
      base_ = at = wall;
      baseDue_ = due;
    }
    return at;
  }

 private:
  static constexpr std::int64_t kDrift = 2;
  const platform::Clock& clock_;
  bool based_ = false;
  std::int64_t base_ = 0;
  platform::Clock::TimePoint baseDue_;
};

}  // namespace

void ResourceMonitor::run(const Launch& launch, const Sampler& sample) {
  platform::Clock::TimePoint due = clock_.now();
  TickStamps stamps(clock_);
  {
    MutexLock lock(mu_);
    if (resumeAt_) {
      due = *resumeAt_;
      resumeAt_.reset();
      while (!over(launch) && !ended_ && clock_.now() < due) clock_.waitUntil(lock, mu_, wake_, due);
    }
  }
  for (;;) {
    bool last;
    {
      MutexLock lock(mu_);
      if (over(launch)) return;
      last = ended_;
    }
    platform::GroupUsage usage;
    const Reading reading = sample(usage);
    const platform::Clock::TimePoint now = clock_.now();

    MutexLock lock(mu_);
    if (over(launch)) return;
    if (reading != Reading::Failed) {
      append(usage, now, stamps.stamp(due));
      if (changes_) changes_->notify();  // a leaf: fine under mu_
    }
    if (last || reading == Reading::Gone) {
      ended_ = finished_ = true;
      if (changes_) changes_->notify();
      return;
    }
    // Ticks keep their rhythm; one missed (a stalled machine) is not made up.
    due += kInterval;
    if (due <= now) due = now + kInterval;
    while (!over(launch) && !ended_ && clock_.now() < due) clock_.waitUntil(lock, mu_, wake_, due);
  }
}

void ResourceMonitor::endLaunch(const Launch& launch) {
  {
    MutexLock lock(mu_);
    if (launch.number != launch_) return;
    ended_ = true;
  }
  wake_.notify_all();
}

void ResourceMonitor::abandonLaunch(const Launch& launch) {
  MutexLock lock(mu_);
  if (launch.number == launch_) ended_ = finished_ = true;  // no sampler to wake
}

void ResourceMonitor::shutdown() {
  {
    MutexLock lock(mu_);
    shutdown_ = true;
  }
  wake_.notify_all();
}

ResourceHistory ResourceMonitor::history() const {
  MutexLock lock(mu_);
  ResourceHistory h;
  h.launch = launch_;
  h.sampling = launch_ != 0 && !finished_ && !shutdown_;
  h.samples.reserve(ring_.size());
  // Oldest first: once the ring is full, the oldest is the slot to write next.
  const std::size_t start = ring_.size() < kCapacity ? 0 : next_;
  for (std::size_t i = 0; i < ring_.size(); ++i) h.samples.push_back(ring_[(start + i) % ring_.size()]);
  return h;
}

}  // namespace garrowin
