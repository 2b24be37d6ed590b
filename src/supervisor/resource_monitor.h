// The CPU and memory of the server's process group over the last 10
// minutes: one sample a second while the group lives, in a fixed ring of
// 600 held in memory only. The samples of a launch stay after its group has
// ended, so that what happened before a crash can still be looked at, and
// are dropped when the next launch begins.
//
// Threads: at a launch's start (supervisor/launch_watchers.h) beginLaunch
// is called with the child's launch (manager/launch.h) and run() handed to
// a task of its own (the sampler), which samples until the group is gone, a
// newer launch begins, or shutdown(). A launch that ends with its group gone
// calls endLaunch, so the sampler takes its last sample at once instead of
// at its next tick. Any thread may call history(). Waits go through the
// injected platform::Clock, so a test moves the ticks by hand.
//
// Its mutex is a leaf: held for a few instructions (a copy of the ring at
// most), never while the group is read.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "manager/change_notice.h"
#include "manager/launch.h"
#include "platform/clock.h"
#include "platform/mutex.h"
#include "platform/resources.h"

namespace garrowin {

struct ResourceSample {
  std::int64_t at = 0;     // epoch seconds of its tick: one second each, however long the read took
  double cpuSeconds = 0;   // user + system, summed over the group
  double cpuPercent = 0;   // % of one core since the sample before (of the launch's start for the first)
  std::uint64_t memoryBytes = 0;  // resident, summed over the group
  int processes = 0;
};

// A copy of what is held: the samples of the newest launch, oldest first;
// the last one is the current figures.
struct ResourceHistory {
  bool sampling = false;     // that launch's group is still being sampled (its last sample not yet in)
  std::uint64_t launch = 0;  // which launch of this manager's run (0: none yet)
  std::vector<ResourceSample> samples;
};

class ResourceMonitor {
 public:
  static constexpr std::size_t kCapacity = 600;
  static constexpr std::chrono::seconds kInterval{1};

  enum class Reading {
    Live,    // `usage` holds the group's figures
    Gone,    // the group has ended for good; `usage` holds its (empty) figures
    Failed,  // nothing could be read this time
  };
  using Sampler = std::function<Reading(platform::GroupUsage& usage)>;

  // `changes`, when given, is poked at every new sample, for the event
  // streams; both must outlive the monitor.
  explicit ResourceMonitor(platform::Clock& clock, ChangeNotice* changes = nullptr)
      : clock_(clock), changes_(changes) {}
  ResourceMonitor(const ResourceMonitor&) = delete;
  ResourceMonitor& operator=(const ResourceMonitor&) = delete;

  // The samples the last image of the manager held (a swap), before the
  // launch they belong to is begun here again: that beginLaunch keeps them.
  void carry(const ResourceHistory& history);
  // Drops the samples of the last launch and samples `launch` from now on;
  // a sampler still running for an older launch ends at its next tick.
  void beginLaunch(const Launch& launch);
  // The sampler, on the caller's thread: a sample at once and then one every
  // kInterval, until `sample` reads Gone, endLaunch(launch) (after one last
  // sample), a newer launch or shutdown().
  void run(const Launch& launch, const Sampler& sample);
  // The group of `launch` is gone: its sampler takes its last sample now,
  // and the history says it is no longer sampled once that sample is in.
  // Nothing for an older launch.
  void endLaunch(const Launch& launch);
  // `launch` got no sampler (its thread could not start): it is over at once.
  void abandonLaunch(const Launch& launch);
  // The manager ends: every sampler returns without another sample.
  void shutdown();

  ResourceHistory history() const;

 private:
  bool over(const Launch& launch) const GW_REQUIRES(mu_);
  void append(const platform::GroupUsage& usage, platform::Clock::TimePoint at, std::int64_t stamp)
      GW_REQUIRES(mu_);

  platform::Clock& clock_;
  ChangeNotice* const changes_;
  mutable Mutex mu_;
  std::condition_variable wake_;  // with mu_
  std::uint64_t launch_ GW_GUARDED_BY(mu_) = 0;  // the number of the launch sampled
  bool ended_ GW_GUARDED_BY(mu_) = false;     // the launch's group is gone
  bool finished_ GW_GUARDED_BY(mu_) = false;  // and its last sample is in (or it had no sampler)
  bool shutdown_ GW_GUARDED_BY(mu_) = false;
  bool carried_ GW_GUARDED_BY(mu_) = false;  // carry() was called, its launch not begun yet
  std::optional<platform::Clock::TimePoint> resumeAt_ GW_GUARDED_BY(mu_);  // the carried launch's next tick
  // The ring: kCapacity slots once full, `next_` the slot to write.
  std::vector<ResourceSample> ring_ GW_GUARDED_BY(mu_);
  std::size_t next_ GW_GUARDED_BY(mu_) = 0;
  // The sample before, for the CPU share.
  double lastCpu_ GW_GUARDED_BY(mu_) = 0;
  platform::Clock::TimePoint lastAt_ GW_GUARDED_BY(mu_);
};

}  // namespace garrowin
