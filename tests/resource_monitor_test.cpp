// The ring of resource samples, driven by a manual clock and a scripted
// group: the ticks, the CPU share, the 600-sample window, and how a launch's
// samples outlive its group until the next launch.
#include "supervisor/resource_monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/manual_clock.h"
#include "support/test_support.h"

namespace {

using garrowin::ResourceHistory;
using garrowin::ResourceMonitor;
using garrowin::platform::GroupUsage;
using testing_support::waitFor;

// A group whose figures the test sets; every read is counted.
struct ScriptedGroup {
  std::atomic<double> cpu{0};
  std::atomic<std::uint64_t> memory{0};
  std::atomic<int> processes{1};
  std::atomic<bool> gone{false};
  std::atomic<bool> failing{false};
  std::atomic<int> reads{0};
  std::atomic<bool> hold{false};     // a read waits while set
  std::atomic<bool> holding{false};  // a read is waiting

  ResourceMonitor::Sampler sampler() {
    return [this](GroupUsage& u) {
      ++reads;
      while (hold) {
        holding = true;
        std::this_thread::yield();
      }
      holding = false;
      if (failing) return ResourceMonitor::Reading::Failed;
      u.cpuSeconds = cpu;
      u.residentBytes = memory;
      u.processes = gone ? 0 : processes.load();
      return gone ? ResourceMonitor::Reading::Gone : ResourceMonitor::Reading::Live;
    };
  }
};

class ResourceMonitorTest : public ::testing::Test {
 protected:
  ~ResourceMonitorTest() override {
    monitor.shutdown();
    for (auto& t : samplers)
      if (t.joinable()) t.join();
  }

  garrowin::Launch launch(ScriptedGroup& group) {
    garrowin::Launch n;
    n.number = ++launches;
    monitor.beginLaunch(n);
    samplers.emplace_back([this, n, &group] { monitor.run(n, group.sampler()); });
    return n;
  }
  std::uint64_t launches = 0;

  // Waits until the sampler has read `reads` times and waits for its tick;
  // without a pause between looks, since the ring test takes 600 ticks.
  bool settled(ScriptedGroup& group, int reads) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!(group.reads == reads && clock.waiting() == 1)) {
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::yield();
    }
    return true;
  }

  // One tick: time moves a second and the sampler reads once more.
  void tick(ScriptedGroup& group) {
    const int before = group.reads;
    clock.advance(ResourceMonitor::kInterval);
    ASSERT_TRUE(settled(group, before + 1));
  }

  testing_support::ManualClock clock{1'800'000'000};
  ResourceMonitor monitor{clock};
  std::vector<std::thread> samplers;
};

TEST_F(ResourceMonitorTest, SamplesAtOnceThenEverySecondWithTheCpuShareOfOneCore) {
  ScriptedGroup group;
  group.memory = 50u << 20;
  group.processes = 3;
  launch(group);
  ASSERT_TRUE(settled(group, 1));
  // Half a second of CPU per second, then two cores' worth, then a member
  // that ended took its seconds with it.
  for (double cpu : {0.5, 1.0, 3.0, 2.0}) {
    group.cpu = cpu;
    tick(group);
  }
  const ResourceHistory h = monitor.history();
  EXPECT_TRUE(h.sampling);
  ASSERT_EQ(h.samples.size(), 5u);
  const double shares[] = {0, 50, 50, 200, 0};
  for (std::size_t i = 0; i < h.samples.size(); ++i) {
    EXPECT_EQ(h.samples[i].at, 1'800'000'000 + static_cast<std::int64_t>(i));
    EXPECT_DOUBLE_EQ(h.samples[i].cpuPercent, shares[i]) << i;
    EXPECT_EQ(h.samples[i].memoryBytes, 50u << 20);
    EXPECT_EQ(h.samples[i].processes, 3);
  }
  EXPECT_DOUBLE_EQ(h.samples.back().cpuSeconds, 2.0);
}

TEST_F(ResourceMonitorTest, KeepsTheNewestTenMinutesOldestFirst) {
  ScriptedGroup group;
  launch(group);
  ASSERT_TRUE(settled(group, 1));
  const int total = static_cast<int>(ResourceMonitor::kCapacity) + 5;
  for (int i = 1; i < total; ++i) {
    group.cpu = i;
    tick(group);
  }
  const ResourceHistory h = monitor.history();
  ASSERT_EQ(h.samples.size(), ResourceMonitor::kCapacity);
  EXPECT_DOUBLE_EQ(h.samples.front().cpuSeconds, 5);
  EXPECT_DOUBLE_EQ(h.samples.back().cpuSeconds, total - 1);
  for (std::size_t i = 1; i < h.samples.size(); ++i) EXPECT_EQ(h.samples[i].at, h.samples[i - 1].at + 1);
}

TEST_F(ResourceMonitorTest, AFailedReadLeavesAGapAndSamplingGoesOn) {
  ScriptedGroup group;
  launch(group);
  ASSERT_TRUE(settled(group, 1));
  group.failing = true;
  tick(group);
  group.failing = false;
  group.cpu = 2.0;
  tick(group);
  const ResourceHistory h = monitor.history();
  ASSERT_EQ(h.samples.size(), 2u);
  EXPECT_EQ(h.samples[1].at - h.samples[0].at, 2);
  EXPECT_DOUBLE_EQ(h.samples[1].cpuPercent, 100);  // over the two seconds
}

// A read that runs across a second's end, then a quick one: each sample
// keeps the second of its tick, so no two share one on the chart (stamped
// when the read ended, both said the same second).
TEST_F(ResourceMonitorTest, ASlowReadAcrossASecondsEndLeavesEachSampleItsOwnSecond) {
  using std::chrono::milliseconds;
  ScriptedGroup group;
  clock.advance(milliseconds(900));  // the ticks fall at .9 of each second
  launch(group);
  ASSERT_TRUE(settled(group, 1));
  group.hold = true;
  clock.advance(ResourceMonitor::kInterval);
  ASSERT_TRUE(waitFor([&] { return group.holding.load(); }));
  clock.advance(milliseconds(400));  // the read ends in the next second
  group.hold = false;
  ASSERT_TRUE(settled(group, 2));
  clock.advance(milliseconds(600));  // the next tick's read is quick
  ASSERT_TRUE(settled(group, 3));
  const ResourceHistory h = monitor.history();
  ASSERT_EQ(h.samples.size(), 3u);
  for (std::size_t i = 0; i < h.samples.size(); ++i)
    EXPECT_EQ(h.samples[i].at, 1'800'000'000 + static_cast<std::int64_t>(i)) << i;
}

// The figures of a run that ended (a crash) stay to be looked at, with the
// group's end as the last sample, until the next launch replaces them.
TEST_F(ResourceMonitorTest, AnEndedGroupsSamplesStayUntilTheNextLaunch) {
  ScriptedGroup first;
  first.memory = 8u << 20;
  const garrowin::Launch one = launch(first);
  ASSERT_TRUE(settled(first, 1));
  tick(first);

  // The supervisor saw the group go: one last sample at once, no tick
  // needed, and the group counts as sampled until that sample is in.
  first.gone = true;
  first.hold = true;
  monitor.endLaunch(one);
  ASSERT_TRUE(waitFor([&] { return first.holding.load(); }));
  EXPECT_TRUE(monitor.history().sampling) << "over before its last sample";
  first.hold = false;
  samplers.back().join();
  samplers.pop_back();
  ResourceHistory h = monitor.history();
  EXPECT_FALSE(h.sampling);
  EXPECT_EQ(h.launch, one.number);
  ASSERT_EQ(h.samples.size(), 3u);
  EXPECT_EQ(h.samples[1].memoryBytes, 8u << 20);
  EXPECT_EQ(h.samples.back().processes, 0);

  clock.advance(std::chrono::minutes(5));
  EXPECT_EQ(monitor.history().samples.size(), 3u);

  ScriptedGroup second;
  const garrowin::Launch two = launch(second);
  ASSERT_TRUE(settled(second, 1));
  h = monitor.history();
  EXPECT_TRUE(h.sampling);
  EXPECT_GT(two.number, one.number);
  ASSERT_EQ(h.samples.size(), 1u);
  EXPECT_EQ(h.samples[0].memoryBytes, 0u);
  // An end for the old launch changes nothing now.
  monitor.endLaunch(one);
  EXPECT_TRUE(monitor.history().sampling);
}

TEST_F(ResourceMonitorTest, ASamplerEndsWhenItsGroupIsGoneOrANewerLaunchBegins) {
  ScriptedGroup first;
  launch(first);
  ASSERT_TRUE(settled(first, 1));
  first.gone = true;
  clock.advance(ResourceMonitor::kInterval);
  samplers.back().join();  // ended by its own reading
  EXPECT_EQ(first.reads, 2);
  EXPECT_FALSE(monitor.history().sampling);

  ScriptedGroup second, third;
  launch(second);
  ASSERT_TRUE(settled(second, 1));
  launch(third);
  samplers[1].join();  // the older sampler left without another read
  EXPECT_EQ(second.reads, 1);
  ASSERT_TRUE(settled(third, 1));
  clock.advance(ResourceMonitor::kInterval);
  ASSERT_TRUE(settled(third, 2));
  EXPECT_EQ(monitor.history().samples.size(), 2u);
}

}  // namespace
