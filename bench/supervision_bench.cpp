// Supervision figures: how fast the output readers take a flooding child's
// output (beside `cat > /dev/null` and `dd bs=4096 of=/dev/null` on the same
// child), how long a stop takes through the API for a child that exits on
// SIGINT, and how long a start takes until the child runs, beside a raw
// spawn of the same program and step by step.
//
// The binary is its own child: "--flood LINES SIZE" writes LINES lines of
// SIZE bytes in writes of 64 KiB; "--config FILE" (the protection server's
// command line) writes one byte to FILE.ready (created when missing: a FIFO
// there lets the parent block until the child runs), then waits for SIGINT
// and exits 0.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/run.h"
#include "http/server.h"
#include "manager/gui.h"
#include "manager/log_file.h"
#include "platform/files.h"
#include "platform/posix/spawner.h"
#include "platform/process.h"
#include "support/test_support.h"
#include "supervisor/output_reader.h"
#include "supervisor/event_command.h"
#include "manager/status_machine.h"

extern char** environ;

namespace {

constexpr long kLines = 2000000;
constexpr long kLineSize = 100;
std::string selfPath;

int flood(long lines, long size) {
  std::string one(static_cast<std::size_t>(size - 1), 'x');
  one += '\n';
  const long perWrite = 65536 / size;
  std::string chunk;
  for (long i = 0; i < perWrite; ++i) chunk += one;
  for (long left = lines; left > 0;) {
    const long n = std::min(left, perWrite);
    const char* p = chunk.data();
    std::size_t todo = static_cast<std::size_t>(n * size);
    while (todo > 0) {
      ssize_t w = ::write(1, p, todo);
      if (w <= 0) return 1;
      p += w;
      todo -= static_cast<std::size_t>(w);
    }
    left -= n;
  }
  return 0;
}

void onInterrupt(int) { _exit(0); }

int politeServer(const char* config) {
  signal(SIGINT, onInterrupt);
  const int ready = ::open((std::string(config) + ".ready").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (ready >= 0) {
    ssize_t ignored = ::write(ready, "r", 1);
    (void)ignored;
    ::close(ready);
  }
  for (;;) pause();
}

void reportRates(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations() * kLines);
  state.SetBytesProcessed(state.iterations() * kLines * kLineSize);
}

// The manager's two readers on the child's streams, into a real log.
// One flooding child read to its end by the readers into `gui`'s log;
// false (the benchmark told why) when it cannot be started.
bool readFlood(benchmark::State& state, garrowin::GUI& gui, std::size_t bufferSize = garrowin::kReadBuffer) {
  auto spawned = garrowin::platform::spawnProcess(
      selfPath, {"--flood", std::to_string(kLines), std::to_string(kLineSize)});
  if (!spawned.ok()) {
    state.SkipWithError(spawned.status().message().c_str());
    return false;
  }
  auto child = spawned.ok() ? spawned.value() : nullptr;
  std::thread err([&] { garrowin::readOutput(gui, gui, child, child->standardError(), garrowin::Launch{}, bufferSize); });
  garrowin::readOutput(gui, gui, child, child->standardOutput(), garrowin::Launch{}, bufferSize);
  err.join();
  child->reap();
  return true;
}

void BM_CaptureManager(benchmark::State& state) {
  const auto bufferSize = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    auto gui = garrowin::NewGUI({"/nonexistent", "0"});
    if (!readFlood(state, *gui, bufferSize)) return;
    benchmark::DoNotOptimize(gui->logVersion());
  }
  reportRates(state);
}
BENCHMARK(BM_CaptureManager)->Arg(65536)->Arg(4096)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// Where the log-file runs write: GARROWIN_BENCH_DISK (a real disk's folder,
// default /var/tmp) and GARROWIN_BENCH_SLOW_DISK (a folder on a slow file
// system; that case is skipped without it).
std::string benchFolder(bool slow) {
  const char* env = std::getenv(slow ? "GARROWIN_BENCH_SLOW_DISK" : "GARROWIN_BENCH_DISK");
  return env && *env ? env : (slow ? "" : "/var/tmp");
}

// The same flood with --log-file: the readers' rate as above (the time ends
// when both streams have ended, the file's writer may still be writing),
// then what reached the file, what was dropped, and the writer thread's CPU
// time per MB written, once the writer has caught up.
void BM_CaptureManagerLogFile(benchmark::State& state) {
  const bool slow = state.range(0) != 0;
  const std::string folder = benchFolder(slow);
  if (folder.empty()) {
    state.SkipWithError("GARROWIN_BENCH_SLOW_DISK names no folder on a slow file system");
    return;
  }
  double written = 0, dropped = 0, writerCpu = 0, catchUp = 0, notices = 0;
  for (auto _ : state) {
    auto gui = garrowin::NewGUI({"/nonexistent", "0"});
    garrowin::LogFileSettings settings;
    settings.path = folder + "/garrowin-bench-" + std::to_string(::getpid()) + ".log";
    settings.maxSize = 0;
    if (const char* q = std::getenv("GARROWIN_BENCH_QUEUE_KIB")) settings.queueBytes = std::strtoul(q, nullptr, 10) << 10;
    std::filesystem::remove(settings.path);
    auto file = std::make_unique<garrowin::LogFile>(settings, *gui, garrowin::platform::systemClock());
    clockid_t writerClock{};
    std::atomic<bool> known{false};
    file->beforeWrite = [&] {
      if (!known.load()) {
        ::pthread_getcpuclockid(::pthread_self(), &writerClock);
        known.store(true);
      }
    };
    if (!file->open().ok() || !file->start(garrowin::platform::startThread).ok()) {
      state.SkipWithError(("cannot open " + settings.path).c_str());
      return;
    }
    gui->addLogConsumer(*file);
    if (!readFlood(state, *gui)) return;
    state.PauseTiming();
    const auto ended = std::chrono::steady_clock::now();
    (void)file->flush(std::chrono::minutes(10));
    catchUp += std::chrono::duration<double>(std::chrono::steady_clock::now() - ended).count();
    timespec cpu{};
    if (known.load()) ::clock_gettime(writerClock, &cpu);
    writerCpu += static_cast<double>(cpu.tv_sec) + static_cast<double>(cpu.tv_nsec) / 1e9;
    dropped += static_cast<double>(file->droppedLines());
    notices += static_cast<double>(gui->logVersion() - static_cast<std::uint64_t>(kLines));
    file->stop();
    written += static_cast<double>(std::filesystem::file_size(settings.path));
    std::filesystem::remove(settings.path);
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["file_MB"] = written / n / 1e6;
  state.counters["dropped_lines"] = dropped / n;
  state.counters["writer_cpu_ms_per_MB"] = written > 0 ? writerCpu * 1e3 / (written / 1e6) : 0;
  state.counters["catch_up_ms"] = catchUp / n * 1e3;
  state.counters["log_notices"] = notices / n;
  reportRates(state);
}
BENCHMARK(BM_CaptureManagerLogFile)->Arg(0)->Arg(1)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void pipeInto(benchmark::State& state, const std::string& sink) {
  const std::string command = "'" + selfPath + "' --flood " + std::to_string(kLines) + " " +
                              std::to_string(kLineSize) + " | " + sink;
  for (auto _ : state) {
    auto spawned = garrowin::platform::spawnProcess("/bin/sh", {"-c", command});
    if (!spawned.ok()) {
      state.SkipWithError(spawned.status().message().c_str());
      return;
    }
    spawned.value()->reap();
  }
  reportRates(state);
}

void BM_CaptureCat(benchmark::State& state) { pipeInto(state, "cat > /dev/null"); }
BENCHMARK(BM_CaptureCat)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_CaptureDd(benchmark::State& state) { pipeInto(state, "dd bs=4096 of=/dev/null status=none"); }
BENCHMARK(BM_CaptureDd)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// One request on a fresh connection; returns the body.
std::string http(int port, const std::string& method, const std::string& path) {
  return testing_support::request(port, method, path).body;
}

// From POST "/api/stop" until "/api/status" says "stopped".
void BM_StopLatency(benchmark::State& state) {
  char tmpl[] = "/tmp/garrowin-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  std::filesystem::create_symlink(selfPath, dir + "/garrowin");
  auto gui = garrowin::NewGUI({dir, "0"});
  garrowin::SharedParts parts(*gui, dir);
  auto supervisor = std::make_unique<garrowin::Supervisor>(garrowin::supervisorDependencies(*gui, parts));
  garrowin::http::ServerOptions options;
  options.port = "0";
  garrowin::http::Server server(options, garrowin::buildHandler(*gui, parts, *supervisor));
  if (!server.listen().ok()) {
    state.SkipWithError("listen failed");
    return;
  }
  std::thread serving([&] { (void)server.serve(); });  // ends with the close below
  const int port = server.port();
  const std::string ready = gui->configPath + ".ready";

  std::vector<double> samples;
  for (auto _ : state) {
    std::filesystem::remove(ready);
    http(port, "POST", "/api/start");
    while (!std::filesystem::exists(ready)) std::this_thread::sleep_for(std::chrono::microseconds(200));

    const auto t0 = std::chrono::steady_clock::now();
    http(port, "POST", "/api/stop");
    while (http(port, "GET", "/api/status").find("\"stopped\"") == std::string::npos) {
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(seconds);
    samples.push_back(seconds);
    parts.tasks.waitIdle();  // the monitor has reported before the next start
  }
  std::sort(samples.begin(), samples.end());
  if (!samples.empty()) {
    state.counters["median_ms"] = samples[samples.size() / 2] * 1e3;
    state.counters["p90_ms"] = samples[samples.size() * 9 / 10] * 1e3;
    state.counters["max_ms"] = samples.back() * 1e3;
  }
  server.close();
  serving.join();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_StopLatency)->Iterations(100)->UseManualTime()->Unit(benchmark::kMillisecond);


// The start figures. The child's readiness is its byte in a FIFO that the
// bench holds open (close-on-exec, so no child inherits it): "running" here
// means exec'd, past its own start-up and in main.
class StartBench {
 public:
  StartBench() {
    char tmpl[] = "/tmp/garrowin-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    std::filesystem::create_symlink(selfPath, dir + "/garrowin");
    config = dir + "/config.yaml";
    // A configuration of a usual size, read by every start for the history.
    std::string text;
    for (int i = 0; i < 40; ++i) text += "option_" + std::to_string(i) + ": value\n";
    (void)garrowin::platform::replaceFileContent(config, text);
    ::mkfifo((config + ".ready").c_str(), 0600);
    readyFd = ::open((config + ".ready").c_str(), O_RDWR | O_CLOEXEC);
  }
  ~StartBench() {
    ::close(readyFd);
    std::filesystem::remove_all(dir);
  }
  void awaitReady() const {
    char byte;
    while (::read(readyFd, &byte, 1) < 0 && errno == EINTR) {
    }
  }

  std::string dir;
  std::string config;
  int readyFd = -1;
};

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

void reapChild(pid_t pid) {
  int status;
  ::waitpid(pid, &status, 0);
}

void reportSamples(benchmark::State& state, std::vector<double>& samples) {
  std::sort(samples.begin(), samples.end());
  if (samples.empty()) return;
  state.counters["median_us"] = samples[samples.size() / 2] * 1e6;
  state.counters["p90_us"] = samples[samples.size() * 9 / 10] * 1e6;
}

// Times `step` in every round (it returns false after SkipWithError), then
// runs `after` untimed; reports the median and the 90th percentile.
template <class Step, class After>
void timeRounds(benchmark::State& state, Step step, After after) {
  std::vector<double> samples;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!step()) break;
    const double seconds = since(t0);
    state.SetIterationTime(seconds);
    samples.push_back(seconds);
    after();
  }
  reportSamples(state, samples);
}

// From Supervisor::requestStart() (what POST "/api/start" calls) until the
// child runs; the stop between rounds is not timed. With the argument 1 an
// event command that sleeps 3 s (--on-event "sleep 3") is told of every
// start and stop meanwhile, so its queue is never empty.
void BM_StartLatency(benchmark::State& state) {
  StartBench bench;
  auto gui = garrowin::NewGUI({bench.dir, "0"});
  garrowin::SharedParts parts(*gui, bench.dir);
  auto supervisor = std::make_unique<garrowin::Supervisor>(garrowin::supervisorDependencies(*gui, parts));
  std::unique_ptr<garrowin::EventCommand> command;
  if (state.range(0) == 1) {
    command = std::make_unique<garrowin::EventCommand>(parts.events, *gui, garrowin::platform::systemClock(),
                                                       "sleep 3", "http://127.0.0.1:9090");
    if (!command->start().ok()) state.SkipWithError("no runner");
  }
  timeRounds(
      state,
      [&] {
        if (const auto answer = supervisor->requestStart(); !answer.ok() || answer.value() != garrowin::Supervisor::Answer::Accepted) {
          state.SkipWithError("start refused");
          return false;
        }
        bench.awaitReady();
        return true;
      },
      [&] {
        supervisor->stop();
        parts.tasks.waitIdle();
      });
  if (command) {
    const garrowin::EventHub::Counts counts = parts.events.counts();
    state.counters["commands_run"] = static_cast<double>(counts.ok + counts.failed + counts.timedOut);
    state.counters["events_dropped"] = static_cast<double>(counts.dropped);
  }
}
BENCHMARK(BM_StartLatency)->Arg(0)->Arg(1)->Iterations(300)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The same program with the same arguments, by posix_spawn on the caller's
// thread, with no pipes, group or parent-death signal: the floor.
void BM_RawSpawnLatency(benchmark::State& state) {
  StartBench bench;
  std::vector<std::string> args = {bench.dir + "/garrowin", "--config", bench.config};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  timeRounds(
      state,
      [&] {
        if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
          state.SkipWithError("posix_spawn failed");
          return false;
        }
        bench.awaitReady();
        return true;
      },
      [&] {
        ::kill(pid, SIGINT);
        reapChild(pid);
      });
}
BENCHMARK(BM_RawSpawnLatency)->Iterations(300)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The steps of a start, one by one, in the order the start takes them.

// The background task that runs the start procedure: from the spawn of its
// thread until the thread runs.
void BM_StepProcedureThread(benchmark::State& state) {
  garrowin::TaskGroup tasks;
  std::vector<double> samples;
  for (auto _ : state) {
    std::atomic<Clock::rep> began{0};
    const auto t0 = Clock::now();
    if (!tasks.spawn([&] { began.store(Clock::now().time_since_epoch().count()); }).ok()) break;
    tasks.waitIdle();
    const double seconds = std::chrono::duration<double>(Clock::time_point(Clock::duration(began.load())) - t0).count();
    state.SetIterationTime(seconds);
    samples.push_back(seconds);
  }
  reportSamples(state, samples);
}
BENCHMARK(BM_StepProcedureThread)->Iterations(300)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Looking for "garrowin.exe", then "garrowin", beside the manager.
void BM_StepFindProgram(benchmark::State& state) {
  StartBench bench;
  for (auto _ : state) {
    benchmark::DoNotOptimize(garrowin::platform::queryFile(bench.dir + "/garrowin.exe"));
    benchmark::DoNotOptimize(garrowin::platform::queryFile(bench.dir + "/garrowin"));
  }
}
BENCHMARK(BM_StepFindProgram)->Unit(benchmark::kMicrosecond);

void BM_StepConfigRead(benchmark::State& state) {
  StartBench bench;
  for (auto _ : state) benchmark::DoNotOptimize(garrowin::platform::readWholeFile(bench.config));
}
BENCHMARK(BM_StepConfigRead)->Unit(benchmark::kMicrosecond);

// The spawn's four pipes (stdout, stderr, exit notice, exec report).
void BM_StepPipes(benchmark::State& state) {
  for (auto _ : state) {
    int fds[4][2];
    for (auto& p : fds) ::pipe2(p, O_CLOEXEC);
    for (auto& p : fds) {
      ::close(p[0]);
      ::close(p[1]);
    }
  }
}
BENCHMARK(BM_StepPipes)->Unit(benchmark::kMicrosecond);

void exitAtOnce(const void*) { _exit(0); }

// A child made on the spawner thread that exits at once: the hand-off there
// and back plus the child's creation, until forkOnSpawner returns.
void BM_StepForkOnSpawner(benchmark::State& state) {
  pid_t pid = -1;
  timeRounds(
      state, [&] { return (pid = garrowin::platform::posix::forkOnSpawner(exitAtOnce, nullptr).pid) > 0; },
      [&] { reapChild(pid); });
}
BENCHMARK(BM_StepForkOnSpawner)->Iterations(300)->UseManualTime()->Unit(benchmark::kMicrosecond);

// A fork on the caller's thread, for comparison.
void BM_StepForkHere(benchmark::State& state) {
  pid_t pid = -1;
  timeRounds(
      state,
      [&] {
        pid = ::fork();
        if (pid == 0) _exit(0);
        return pid > 0;
      },
      [&] { reapChild(pid); });
}
BENCHMARK(BM_StepForkHere)->Iterations(300)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The manager's whole spawn (pipes, hand-off, fork, the child's set-up and
// exec) until the child runs, without the supervisor around it.
void BM_StepSpawnProcess(benchmark::State& state) {
  StartBench bench;
  std::shared_ptr<garrowin::platform::Process> child;
  timeRounds(
      state,
      [&] {
        auto spawned = garrowin::platform::spawnProcess(bench.dir + "/garrowin", {"--config", bench.config});
        if (!spawned.ok()) {
          state.SkipWithError(spawned.status().message().c_str());
          return false;
        }
        child = spawned.ok() ? spawned.value() : nullptr;
        bench.awaitReady();
        return true;
      },
      [&] {
        child->interruptGroup();
        child->reap();
        child.reset();
      });
}
BENCHMARK(BM_StepSpawnProcess)->Iterations(300)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The two readers and the monitor: three task threads, until the last
// spawn returns.
void BM_StepTaskThreads(benchmark::State& state) {
  garrowin::TaskGroup tasks;
  timeRounds(
      state,
      [&] {
        for (int i = 0; i < 3; ++i) {
          if (!tasks.spawn([] {}).ok()) {
            state.SkipWithError("no thread");
            return false;
          }
        }
        return true;
      },
      [&] { tasks.waitIdle(); });
}
BENCHMARK(BM_StepTaskThreads)->Iterations(300)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The start's log lines and status moves.
void BM_StepLogAndStatus(benchmark::State& state) {
  auto gui = garrowin::NewGUI({"/nonexistent", "0"});
  for (auto _ : state) {
    garrowin::StatusMachine::request(*gui, garrowin::RequestEvent::StartRequested);
    gui->appendLog("Starting Garrowin server...");
    (void)garrowin::StatusMachine::apply(*gui, garrowin::PhaseEvent::StartBegins);
    (void)garrowin::StatusMachine::apply(*gui, garrowin::PhaseEvent::Launched);
    gui->appendLog("Server started (PID: 12345)");
    (void)garrowin::StatusMachine::apply(*gui, garrowin::PhaseEvent::StopFinished);
  }
}
BENCHMARK(BM_StepLogAndStatus)->Unit(benchmark::kMicrosecond);

// The start's "Server started" line as an event (logEvent): the line, and
// the event numbered, kept for the streams and, with the argument 1, queued
// for an event command whose queue is full, so that every event drops the
// oldest and logs that too (what a start costs while a slow command runs).
void BM_StepStartedEvent(benchmark::State& state) {
  auto gui = garrowin::NewGUI({"/nonexistent", "0"});
  garrowin::EventHub events(*gui, gui->changes());
  if (state.range(0) == 1) events.openQueue();
  for (auto _ : state) {
    garrowin::logEvent(*gui, &events, "Server started (PID: 12345)", garrowin::SupervisionEvent::Kind::Started,
                       garrowin::ServiceStatus::Running, 12345);
  }
}
BENCHMARK(BM_StepStartedEvent)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--flood") == 0) return flood(std::atol(argv[2]), std::atol(argv[3]));
  if (argc == 3 && std::strcmp(argv[1], "--config") == 0) return politeServer(argv[2]);
  selfPath = std::filesystem::canonical("/proc/self/exe").string();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
