// Live log stream figures: the time from a child's write of a line to the
// arrival of its event at a stream client, for a child printing 10,000
// lines a second; the time a child takes to get a burst of lines into its
// pipe with and without streams following the log; and the stream clients
// that bench/stream_memory.sh runs against the real manager while it
// samples the manager's memory.
//
// The binary plays every part:
//   --config FILE                  the protection server (as the manager
//                                  starts it): FILE holds "paced RATE",
//                                  "flood SIZE" or "burst LINES"; it writes
//                                  until SIGINT (a burst, then waits for it)
//   --read-stream PORT fast|slow SECONDS
//                                  one stream client on 127.0.0.1:PORT for
//                                  SECONDS, then one line of what it got
//   (nothing)                      the Google Benchmark run
//
// A paced line is "t=<CLOCK_MONOTONIC ns at the write> n=<number> x..." of
// 100 bytes: the monotonic clock is one clock for every process on the
// machine, so the client compares it with its own reading on arrival.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/live_server.h"
#include "support/test_support.h"

namespace {

constexpr std::size_t kPacedLineSize = 100;
std::string selfPath;

std::int64_t monotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

bool writeAll(const char* p, std::size_t size) {
  while (size > 0) {
    const ssize_t w = ::write(1, p, size);
    if (w <= 0) return false;
    p += w;
    size -= static_cast<std::size_t>(w);
  }
  return true;
}

// The manager stops its server with SIGINT: end as a polite server would.
void onInterrupt(int) { _exit(0); }

// RATE lines a second, each in its own write, stamped just before it. The
// schedule is absolute, so a late wake-up is made up at once and the rate
// holds on average.
int paced(long rate) {
  prctl(PR_SET_TIMERSLACK, 1UL);  // the default 50 µs would slow the pace
  const std::int64_t period = 1'000'000'000 / rate;
  std::int64_t due = monotonicNs();
  char line[kPacedLineSize];
  for (long n = 1;; ++n) {
    due += period;
    const timespec at{static_cast<time_t>(due / 1'000'000'000), static_cast<long>(due % 1'000'000'000)};
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
    const int head = std::snprintf(line, sizeof line, "t=%lld n=%ld ",
                                   static_cast<long long>(monotonicNs()), n);
    std::memset(line + head, 'x', kPacedLineSize - 1 - static_cast<std::size_t>(head));
    line[kPacedLineSize - 1] = '\n';
    if (!writeAll(line, kPacedLineSize)) return 1;
  }
}

// Lines of SIZE bytes (line feed included) in writes of 64 KiB, as fast as
// the manager takes them.
int flood(std::size_t size) {
  std::string one(size - 1, 'x');
  one += '\n';
  std::string chunk;
  while (chunk.size() + size <= 65536) chunk += one;
  for (;;)
    if (!writeAll(chunk.data(), chunk.size())) return 1;
}

// LINES lines of 100 bytes in writes of 64 KiB as fast as the manager takes
// them, then the time that took, in ns, into CONFIG.took; then it waits.
int burst(long lines, const std::string& config) {
  const std::string one(kPacedLineSize - 1, 'x');
  std::string chunk;
  while (chunk.size() + kPacedLineSize <= 65536) chunk += one + '\n';
  const long perChunk = static_cast<long>(chunk.size() / kPacedLineSize);
  const std::int64_t start = monotonicNs();
  for (long left = lines; left > 0; left -= perChunk) {
    const std::size_t n = static_cast<std::size_t>(std::min(left, perChunk)) * kPacedLineSize;
    if (!writeAll(chunk.data(), n)) return 1;
  }
  const std::int64_t took = monotonicNs() - start;
  {
    std::ofstream out(config + ".part");
    out << took << "\n";
  }
  std::filesystem::rename(config + ".part", config + ".took");
  for (;;) pause();
}

int protectionServer(const char* config) {
  signal(SIGINT, onInterrupt);
  std::ifstream in(config);
  std::string mode;
  long value = 0;
  in >> mode >> value;
  if (mode == "paced" && value > 0) return paced(value);
  if (mode == "flood" && value > 1) return flood(static_cast<std::size_t>(value));
  if (mode == "burst" && value > 0) return burst(value, config);
  std::fprintf(stderr, "unknown mode in %s\n", config);
  return 2;
}

struct Event {
  std::string_view type;  // "message" unless an `event:` field names it
  std::uint64_t id = 0;
  std::string_view data;
};

// Cuts a stream reply into its events: first the head, then blocks ended by
// a blank line. Comment lines count as nothing.
class EventReader {
 public:
  // Feeds the bytes that came; calls `fn(const Event&)` for each event they
  // complete. False once the reply is not a 200 event stream.
  template <typename Fn>
  bool feed(std::string_view bytes, Fn&& fn) {
    pending_.append(bytes);
    std::size_t at = 0;
    if (!inBody_) {
      const auto end = pending_.find("\r\n\r\n");
      if (end == std::string::npos) return true;
      if (!pending_.starts_with("HTTP/1.1 200 ")) return false;
      inBody_ = true;
      at = end + 4;
    }
    for (;;) {
      const auto end = pending_.find("\n\n", at);
      if (end == std::string::npos) break;
      Event event{"message", 0, {}};
      bool any = false;
      for (std::string_view block(pending_.data() + at, end - at); !block.empty();) {
        const auto eol = block.find('\n');
        const std::string_view line = block.substr(0, eol);
        block = eol == std::string_view::npos ? std::string_view{} : block.substr(eol + 1);
        if (line.starts_with("id: ")) event.id = std::strtoull(line.data() + 4, nullptr, 10), any = true;
        else if (line.starts_with("event: ")) event.type = line.substr(7), any = true;
        else if (line.starts_with("data: ")) event.data = line.substr(6), any = true;
      }
      if (any) fn(event);
      at = end + 2;
    }
    pending_.erase(0, at);
    return true;
  }

 private:
  std::string pending_;
  bool inBody_ = false;
};

std::uint64_t skippedIn(std::string_view data) {
  const auto at = data.find("\"skipped\":");
  return at == std::string_view::npos ? 0 : std::strtoull(data.data() + at + 10, nullptr, 10);
}

// A connected stream request, or -1.
int openStream(int port, int receiveBuffer = 0) {
  const int fd = testing_support::connectTo(port, receiveBuffer);
  if (fd >= 0 &&
      !testing_support::sendAll(fd, "GET /api/logs/stream HTTP/1.1\r\nHost: 127.0.0.1:" +
                                        std::to_string(port) + "\r\n\r\n")) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A fast client reads all it can in 64 KiB reads. A slow one has a receive
// buffer of 4 KiB and reads 4 KiB every 100 ms (40 KB/s), far below what a
// flooding child writes, so the manager's writes to it block and it falls
// behind the log.
int readStream(int port, bool slow, int seconds) {
  const int fd = openStream(port, slow ? 4096 : 0);
  if (fd < 0) {
    std::fprintf(stderr, "no connection to port %d\n", port);
    return 1;
  }
  const timeval tick{0, 200'000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
  EventReader reader;
  std::uint64_t lines = 0, truncated = 0, skipped = 0, lastId = 0, bytes = 0;
  std::vector<char> buf(slow ? 4096 : 65536);
  const std::int64_t end = monotonicNs() + std::int64_t{seconds} * 1'000'000'000;
  bool ok = true;
  while (ok && monotonicNs() < end) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
    if (n > 0) {
      bytes += static_cast<std::uint64_t>(n);
      ok = reader.feed({buf.data(), static_cast<std::size_t>(n)}, [&](const Event& e) {
        if (e.type == "truncated") {
          ++truncated;
          skipped += skippedIn(e.data);
        } else if (e.id > 0) {
          ++lines;
          lastId = e.id;
        }
      });
    }
    if (slow) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::close(fd);
  const bool closed = monotonicNs() < end;
  std::printf("| %s | %.1f | %llu | %llu | %llu | %llu |%s\n", slow ? "slow" : "fast", bytes / 1e6,
              static_cast<unsigned long long>(lines), static_cast<unsigned long long>(truncated),
              static_cast<unsigned long long>(skipped), static_cast<unsigned long long>(lastId),
              closed ? " closed early" : "");
  return ok ? 0 : 1;
}

// The write stamp in a paced line's event data, or -1 for other lines.
std::int64_t stampIn(std::string_view data) {
  const auto at = data.find("] t=");
  return at == std::string_view::npos ? -1 : std::strtoll(data.data() + at + 4, nullptr, 10);
}

// The manager in this process (routes, HTTP server on an ephemeral port,
// supervisor), its protection server a real child printing 10,000 lines a
// second, one stream client on a real socket. Measures each line from the
// child's write to the read that brought its event's last byte.
void BM_StreamLatency(benchmark::State& state) {
  const std::int64_t seconds = state.range(0);
  std::vector<std::int64_t> latencies;
  std::uint64_t truncated = 0, gaps = 0;
  double rate = 0;
  for (auto _ : state) {
    testing_support::LiveServer live;
    std::filesystem::create_symlink(selfPath, live.dir.file("garrowin"));
    testing_support::writeFile(live.gui->configPath, "paced 10000\n");
    const int fd = openStream(live.port);
    if (fd < 0) {
      state.SkipWithError("no stream");
      return;
    }
    live.post("/api/start");

    EventReader reader;
    std::vector<char> buf(65536);
    std::uint64_t lastId = 0;
    std::int64_t first = -1, last = 0;
    latencies.reserve(static_cast<std::size_t>(seconds) * 10'000 + 10'000);
    for (bool ok = true; ok && (first < 0 || last - first < seconds * 1'000'000'000);) {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n <= 0) break;
      const std::int64_t arrival = monotonicNs();
      ok = reader.feed({buf.data(), static_cast<std::size_t>(n)}, [&](const Event& e) {
        if (e.type == "truncated") ++truncated;
        if (e.id == 0) return;
        if (lastId != 0 && e.id != lastId + 1) ++gaps;
        lastId = e.id;
        const std::int64_t stamp = stampIn(e.data);
        if (stamp < 0) return;
        if (first < 0) first = stamp;
        last = stamp;
        latencies.push_back(arrival - stamp);
      });
    }
    const double span = static_cast<double>(last - first) / 1e9;
    state.SetIterationTime(span);
    rate = span > 0 ? static_cast<double>(latencies.size()) / span : 0;
    ::close(fd);
    live.post("/api/stop");
  }
  if (latencies.empty()) {
    state.SkipWithError("no paced line arrived");
    return;
  }
  std::sort(latencies.begin(), latencies.end());
  auto at = [&](double q) {  // in µs
    const auto rank = static_cast<std::size_t>(q * static_cast<double>(latencies.size() - 1));
    return static_cast<double>(latencies[rank]) / 1e3;
  };
  state.counters["lines"] = static_cast<double>(latencies.size());
  state.counters["lines_per_s"] = rate;
  state.counters["p50_us"] = at(0.5);
  state.counters["p90_us"] = at(0.9);
  state.counters["p99_us"] = at(0.99);
  state.counters["p999_us"] = at(0.999);
  state.counters["max_us"] = static_cast<double>(latencies.back()) / 1e3;
  state.counters["truncated"] = static_cast<double>(truncated);
  state.counters["id_gaps"] = static_cast<double>(gaps);
}
BENCHMARK(BM_StreamLatency)->Arg(20)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The manager in this process, its child a real process writing 2,000,000
// lines of 100 bytes at once; before the start, N stream clients on real
// sockets, each a thread reading all it can in 64 KiB reads. The time is
// the child's own, from its first write to the return of its last: how
// long the manager kept it waiting on its pipe.
void BM_Intake(benchmark::State& state) {
  const int streams = static_cast<int>(state.range(0));
  constexpr long kLines = 2'000'000;
  std::uint64_t streamBytes = 0;
  double childSeconds = 0;
  for (auto _ : state) {
    testing_support::LiveServer live;
    std::filesystem::create_symlink(selfPath, live.dir.file("garrowin"));
    testing_support::writeFile(live.gui->configPath, "burst " + std::to_string(kLines) + "\n");
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> bytes{0};
    std::atomic<int> ready{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < streams; ++i) {
      const int fd = openStream(live.port);
      if (fd < 0) {
        state.SkipWithError("no stream");
        break;
      }
      const timeval tick{0, 50'000};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
      clients.emplace_back([fd, &done, &bytes, &ready] {
        std::vector<char> buf(65536);
        bool started = false;
        while (!done.load()) {
          const ssize_t n = ::read(fd, buf.data(), buf.size());
          if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
          if (n <= 0) continue;
          bytes.fetch_add(static_cast<std::uint64_t>(n));
          if (!started) ready.fetch_add(1);
          started = true;
        }
        ::close(fd);
      });
    }
    // Every stream has its head, so all follow the log from the first line.
    testing_support::waitFor([&] { return ready.load() == streams; });
    live.post("/api/start");
    const std::string took = live.gui->configPath + ".took";
    const bool finished = testing_support::waitFor([&] { return std::filesystem::exists(took); },
                                                   std::chrono::seconds(120));
    done.store(true);
    for (auto& c : clients) c.join();
    live.post("/api/stop");
    if (!finished) {
      state.SkipWithError("the child did not finish");
      return;
    }
    const double seconds = std::stod(testing_support::readFile(took)) / 1e9;
    state.SetIterationTime(seconds);
    childSeconds += seconds;
    streamBytes += bytes.load();
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["lines_per_s"] = static_cast<double>(kLines) * runs / childSeconds;
  state.counters["stream_MB"] = static_cast<double>(streamBytes) / 1e6 / runs;  // all clients, one run
}
BENCHMARK(BM_Intake)->Arg(0)->Arg(8)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--config") == 0) return protectionServer(argv[2]);
  if (argc == 5 && std::strcmp(argv[1], "--read-stream") == 0)
    return readStream(std::atoi(argv[2]), std::strcmp(argv[3], "slow") == 0, std::atoi(argv[4]));
  selfPath = std::filesystem::canonical("/proc/self/exe").string();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
