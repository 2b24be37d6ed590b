// Supervision figures: how fast the output readers take a flooding child's
// output (beside `cat > /dev/null` and `dd bs=4096 of=/dev/null` on the same
// child), and how long a stop takes through the API for a child that exits
// on SIGINT.
//
// The binary is its own child: "--flood LINES SIZE" writes LINES lines of
// SIZE bytes in writes of 64 KiB; "--config FILE" (the protection server's
// command line) waits for SIGINT and exits 0, after creating FILE.ready.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/run.h"
#include "http/server.h"
#include "manager/gui.h"
#include "platform/process.h"
#include "support/test_support.h"
#include "supervisor/output_reader.h"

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
  std::ofstream(std::string(config) + ".ready").close();
  for (;;) pause();
}

void reportRates(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations() * kLines);
  state.SetBytesProcessed(state.iterations() * kLines * kLineSize);
}

// The manager's two readers on the child's streams, into a real log.
void BM_CaptureManager(benchmark::State& state) {
  const auto bufferSize = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    auto gui = garrowin::NewGUI({"/nonexistent", "0"});
    auto spawned = garrowin::platform::spawnProcess(
        selfPath, {"--flood", std::to_string(kLines), std::to_string(kLineSize)});
    if (!spawned.process) {
      state.SkipWithError(spawned.error.c_str());
      return;
    }
    auto child = spawned.process;
    std::thread err([&] { garrowin::readOutput(*gui, *gui, child, child->standardError(), 0, bufferSize); });
    garrowin::readOutput(*gui, *gui, child, child->standardOutput(), 0, bufferSize);
    err.join();
    child->reap();
    benchmark::DoNotOptimize(gui->logVersion());
  }
  reportRates(state);
}
BENCHMARK(BM_CaptureManager)->Arg(65536)->Arg(4096)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void pipeInto(benchmark::State& state, const std::string& sink) {
  const std::string command = "'" + selfPath + "' --flood " + std::to_string(kLines) + " " +
                              std::to_string(kLineSize) + " | " + sink;
  for (auto _ : state) {
    auto spawned = garrowin::platform::spawnProcess("/bin/sh", {"-c", command});
    if (!spawned.process) {
      state.SkipWithError(spawned.error.c_str());
      return;
    }
    spawned.process->reap();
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
  auto supervisor = std::make_unique<garrowin::Supervisor>(garrowin::supervisorPorts(*gui));
  garrowin::http::ServerOptions options;
  options.port = "0";
  garrowin::http::Server server(options, garrowin::buildHandler(*gui, *supervisor));
  server.listen();
  std::thread serving([&] { server.serve(); });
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
    gui->tasks.waitIdle();  // the monitor has reported before the next start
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
