// What the resource sampling costs: one sample of a server group of 50
// processes on a machine that runs 2,000 other processes (in a session of
// their own, outside the manager's tree), beside a sample that reads every
// entry of /proc instead; and the /api/resources reply of a full ring.
//
// "core_%_at_1Hz" is the CPU time of one sample as a share of one core when
// it runs once a second, as the sampler does.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "api/handlers.h"
#include "platform/process.h"
#include "platform/resources.h"
#include "supervisor/resource_monitor.h"

namespace {

constexpr int kGroupSize = 50;
constexpr int kOthers = 2000;

std::shared_ptr<garrowin::platform::Process> group;
pid_t othersLeader = 0;

void shareOfCore(benchmark::State& state) {
  state.counters["core_%_at_1Hz"] =
      benchmark::Counter(static_cast<double>(state.iterations()) / 100.0,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// 2,000 sleeping processes in a session of their own whose parent is not
// this process: created before the first spawn makes this process a
// subreaper, by a parent that exits at once. Returns their session leader.
pid_t startOthers() {
  int report[2];
  if (::pipe(report) != 0) return 0;
  const pid_t middle = ::fork();
  if (middle == 0) {
    if (::fork() == 0) {
      ::setsid();
      for (int i = 1; i < kOthers; ++i) {
        if (::fork() == 0) {
          for (;;) ::pause();
        }
      }
      const pid_t self = ::getpid();
      ssize_t ignored = ::write(report[1], &self, sizeof self);
      (void)ignored;
      for (;;) ::pause();
    }
    _exit(0);
  }
  ::close(report[1]);
  ::waitpid(middle, nullptr, 0);
  pid_t leader = 0;
  if (::read(report[0], &leader, sizeof leader) != sizeof leader) leader = 0;
  ::close(report[0]);
  return leader;
}

int countProcesses() {
  int n = 0;
  DIR* dir = ::opendir("/proc");
  while (const dirent* e = ::readdir(dir)) n += e->d_name[0] >= '0' && e->d_name[0] <= '9';
  ::closedir(dir);
  return n;
}

void BM_SampleGroupOf50(benchmark::State& state) {
  garrowin::platform::GroupUsage usage;
  for (auto _ : state) {
    if (!garrowin::platform::sampleGroup(*group, usage).ok() || usage.processes != kGroupSize) {
      state.SkipWithError("the group is not whole");
      break;
    }
    benchmark::DoNotOptimize(usage);
  }
  shareOfCore(state);
}
BENCHMARK(BM_SampleGroupOf50)->Unit(benchmark::kMicrosecond);

// The way not taken: every process's stat, kept when its group matches.
void BM_ReadEveryProcEntry(benchmark::State& state) {
  const int leader = group->pid();
  char buf[1024];
  for (auto _ : state) {
    int members = 0;
    DIR* dir = ::opendir("/proc");
    while (const dirent* e = ::readdir(dir)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      const std::string path = std::string("/proc/") + e->d_name + "/stat";
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      const ssize_t n = ::read(fd, buf, sizeof buf - 1);
      ::close(fd);
      if (n <= 0) continue;
      buf[n] = 0;
      const char* close = std::strrchr(buf, ')');
      int pgid = 0;
      if (close && std::sscanf(close + 2, "%*c %*d %d", &pgid) == 1 && pgid == leader) ++members;
    }
    ::closedir(dir);
    benchmark::DoNotOptimize(members);
  }
  shareOfCore(state);
}
BENCHMARK(BM_ReadEveryProcEntry)->Unit(benchmark::kMicrosecond);

// The reply the page fetches every second, with the ring full.
void BM_RenderFullHistory(benchmark::State& state) {
  garrowin::ResourceHistory h;
  h.sampling = true;
  h.launch = 1;
  for (std::size_t i = 0; i < garrowin::ResourceMonitor::kCapacity; ++i) {
    h.samples.push_back({1'800'000'000 + static_cast<std::int64_t>(i), 12.5 + static_cast<double>(i), 37.25,
                         (512u << 20) + i * 4096, 50});
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string body = garrowin::api::renderResources(h);
    bytes = body.size();
    benchmark::DoNotOptimize(body.data());
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RenderFullHistory)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  othersLeader = startOthers();
  if (othersLeader <= 0) {
    std::fprintf(stderr, "could not start the other processes\n");
    return 1;
  }
  auto spawned = garrowin::platform::spawnProcess(
      "/bin/sh", {"-c", "i=1; while [ $i -lt " + std::to_string(kGroupSize) +
                            " ]; do sleep 3600 & i=$((i+1)); done; exec sleep 3600"});
  group = spawned.ok() ? spawned.value() : nullptr;
  int exitCode = 1;
  if (group) {
    garrowin::platform::GroupUsage usage;
    for (int i = 0; i < 500 && usage.processes != kGroupSize; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      benchmark::DoNotOptimize(garrowin::platform::sampleGroup(*group, usage).ok());
    }
    std::fprintf(stderr, "group of %d, %d processes on the machine\n", usage.processes, countProcesses());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    group->killGroup();
    group->reap();
    while (!group->groupGone()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    exitCode = 0;
  }
  ::kill(-othersLeader, SIGKILL);
  return exitCode;
}
