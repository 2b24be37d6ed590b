// The CPU and memory of a real child's process group: what the platform
// reads (every member, only members, also those that lost their parent), and
// what the supervisor keeps of a launch and serves.
#include "platform/resources.h"
#include "support/status_support.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <regex>
#include <string>

#include "api/handlers.h"
#include "platform/process.h"
#include "support/child_support.h"
#include "support/supervisor_support.h"
#include "support/test_support.h"

namespace {

using garrowin::platform::GroupUsage;
using garrowin::platform::Process;
using garrowin::platform::sampleGroup;
using testing_support::TempDir;
using testing_support::waitFor;
using testing_support::waitPidFile;

constexpr std::uint64_t kMiB = 1u << 20;

// The scripted child on `lines` ("@" is a directory of its own), in a group of its own.
struct Scripted {
  TempDir dir;
  std::shared_ptr<Process> process;
  explicit Scripted(std::vector<std::string> lines) {
    for (auto& l : lines) {
      for (auto at = l.find('@'); at != std::string::npos; at = l.find('@', at + 1)) l.replace(at, 1, dir.path());
    }
    testing_support::writeFile(dir.file("script"), testing_support::script(lines));
    auto r = garrowin::platform::spawnProcess(testing_support::scriptedChild(), {"--config", dir.file("script")});
    EXPECT_TRUE(r.ok()) << r.status().message();
    process = r.ok() ? r.value() : nullptr;
  }
  ~Scripted() {
    if (!process) return;
    process->killGroup();
    process->reap();
    waitFor([&] { return process->groupGone(); });
  }
  std::string path(const std::string& name) const { return dir.file(name); }
};

GroupUsage sample(const Process& p) {
  GroupUsage u;
  EXPECT_TRUE(sampleGroup(p, u).ok());
  return u;
}

// A stand-in that spins one core and holds 64 MiB, with a helper in its
// group that holds 32 MiB, beside another group that holds 48 MiB.
TEST(GroupResources, SumTheWholeGroupAndNothingBesideIt) {
  Scripted server({"helper-hold 32 @/helper", "hold 64", "marker @/held", "spin"});
  Scripted other({"hold 48", "marker @/held", "wait"});
  ASSERT_TRUE(server.process && other.process);
  ASSERT_GT(waitPidFile(server.path("helper")), 0);
  ASSERT_TRUE(waitFor([&] { return testing_support::fileExists(server.path("held")); }));
  ASSERT_TRUE(waitFor([&] { return testing_support::fileExists(other.path("held")); }));

  const GroupUsage first = sample(*server.process);
  EXPECT_EQ(first.processes, 2);
  // Both blocks and two small programs; the other group's 48 MiB would pass the top.
  EXPECT_GE(first.residentBytes, 96 * kMiB);
  EXPECT_LT(first.residentBytes, 136 * kMiB);
  const GroupUsage beside = sample(*other.process);
  EXPECT_EQ(beside.processes, 1);
  EXPECT_GE(beside.residentBytes, 48 * kMiB);
  EXPECT_LT(beside.residentBytes, 80 * kMiB);

  // The spinner's seconds grow with time, never faster than one core: on a
  // loaded machine it may get much less of one, so only growth is awaited.
  const auto start = std::chrono::steady_clock::now();
  GroupUsage later;
  ASSERT_TRUE(waitFor([&] {
    later = sample(*server.process);
    return later.cpuSeconds - first.cpuSeconds >= 0.5;
  }, std::chrono::seconds(60)));
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LE(later.cpuSeconds - first.cpuSeconds, elapsed + 0.05);

  // Once the group has ended it reads as empty.
  server.process->killGroup();
  server.process->reap();
  ASSERT_TRUE(waitFor([&] { return server.process->groupGone(); }));
  const GroupUsage gone = sample(*server.process);
  EXPECT_EQ(gone.processes, 0);
  EXPECT_EQ(gone.residentBytes, 0u);
}

// A helper whose parent has exited is the manager's child now (it is their
// subreaper), and still the group's.
TEST(GroupResources, CountMembersThatLostTheirParent) {
  Scripted server({"helper-hold 24 @/helper", "exit 0"});
  ASSERT_TRUE(server.process);
  const int helper = waitPidFile(server.path("helper"));
  ASSERT_GT(helper, 0);
  EXPECT_TRUE(server.process->reap().success);
  ASSERT_TRUE(waitFor([&] { return testing_support::parentOf(helper) == ::getpid(); }));

  const GroupUsage u = sample(*server.process);
  EXPECT_EQ(u.processes, 1);
  EXPECT_GE(u.residentBytes, 24 * kMiB);
}

}  // namespace

namespace testing_support {

class SupervisedResources : public Supervised {};

// What the supervisor keeps: samples while the group lives, its end as the
// last one, all of it kept after a stop and replaced by the next launch.
TEST_F(SupervisedResources, ALaunchIsSampledAndItsHistoryOutlivesTheStop) {
  installChild({"helper-hold 16 @/helper", "hold 32", "marker @/held", "wait"});
  ASSERT_EQ(supervisor->requestStart().value(), garrowin::Supervisor::Answer::Accepted);
  ASSERT_TRUE(waitStatus(garrowin::ServiceStatus::Running));
  ASSERT_TRUE(waitFor([&] { return fileExists(dir.file("held")) && fileExists(dir.file("helper")); }));

  garrowin::ResourceHistory h;
  // A sample a second of the supervisor's clock.
  ASSERT_TRUE(passTimeUntil([&] {
    h = supervisor->resources();
    return h.samples.size() >= 3 && h.samples.back().processes == 2 &&
           h.samples.back().memoryBytes >= 48 * kMiB;
  }, std::chrono::seconds(1)));
  EXPECT_TRUE(h.sampling);
  for (std::size_t i = 1; i < h.samples.size(); ++i) EXPECT_GT(h.samples[i].at, h.samples[i - 1].at);
  const std::uint64_t first = h.launch;

  garrowin::http::Request req;
  req.method = "GET";
  req.target = req.path = "/api/resources";
  garrowin::http::Response res;
  garrowin::api::handleResources(*supervisor, req, res);
  EXPECT_EQ(res.status, 200);
  EXPECT_TRUE(std::regex_search(res.body, std::regex(
      R"(^\{"sampling":true,"launch":\d+,"interval_seconds":1,"capacity":600,)"
      R"("current":\{"at":\d+,"cpu_seconds":[0-9.]+,"cpu_percent":[0-9.]+,"memory_bytes":\d+,"processes":2\},)"
      R"("history":\[\{"at":\d+,"cpu_percent":[0-9.]+,"memory_bytes":\d+,"processes":\d\})")))
      << res.body;

  ASSERT_EQ(supervisor->requestStop().value(), garrowin::Supervisor::Answer::Accepted);
  ASSERT_TRUE(waitStatus(garrowin::ServiceStatus::Stopped));
  ASSERT_TRUE(waitFor([&] { return !supervisor->resources().sampling; }));
  const garrowin::ResourceHistory after = supervisor->resources();
  ASSERT_GT(after.samples.size(), h.samples.size() - 1);
  EXPECT_EQ(after.launch, first);
  EXPECT_EQ(after.samples.back().processes, 0);
  EXPECT_EQ(after.samples[h.samples.size() - 1].memoryBytes, h.samples.back().memoryBytes);

  ::unlink(dir.file("held").c_str());
  ASSERT_EQ(supervisor->requestStart().value(), garrowin::Supervisor::Answer::Accepted);
  ASSERT_TRUE(waitFor([&] {
    const garrowin::ResourceHistory next = supervisor->resources();
    return next.launch > first && next.sampling && !next.samples.empty() &&
           next.samples.size() < after.samples.size();
  }));
}

// The figures are worth a thread, not the launch: without one for the
// sampler (the start's fifth task, after the readers, the monitor and the
// prober) the child runs on, unsampled and unlogged.
TEST_F(SupervisedResources, NoThreadForTheSamplerLeavesTheChildRunning) {
  installChild({"on-int 0", "wait"});
  int asked = 0;
  threads.refuse([&] { return ++asked == 5; });
  garrowin::StatusRecordProbe::setStatus(*gui, garrowin::ServiceStatus::Starting);
  supervisor->start();
  threads.refuse(nullptr);
  EXPECT_EQ(asked, 5);
  EXPECT_EQ(gui->getStatus(), garrowin::ServiceStatus::Running);
  EXPECT_EQ(messages().back().rfind("Server started (PID: ", 0), 0u) << messages().back();
  const garrowin::ResourceHistory h = supervisor->resources();
  EXPECT_FALSE(h.sampling);
  EXPECT_TRUE(h.samples.empty());
  EXPECT_GT(probe.childPid(), 0);
}

}  // namespace testing_support
