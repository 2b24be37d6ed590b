// The start and stop paths end to end, through the real manager binary and
// its HTTP API, step by step, beside a raw spawn and a raw stop of the same
// program on the bench's own thread.
//
// The manager (GARROWIN_GUI, or the build's src/garrowin-gui) is copied into
// a temporary directory with this binary beside it as "garrowin"; run as
// "--config FILE" this binary writes 'r' to the FIFO FILE.ready once it runs
// and 's' when the interrupt reaches it, then exits 0. The child's exit is
// read from a pidfd, so each step is timed where it happens:
//
//   start: request sent -> reply -> child runs
//   stop:  request sent -> reply -> interrupt reaches the child -> child
//          exits -> reaped; and, polled apart from that, a status request
//          says "stopped"
//
// A round takes its next step once the status says the last is over, as the
// peer's rounds do. The rows "FollowingEvents" wait for each status on
// GET /api/events instead, as the page does, and time its arrival too
// ("running" sent, "stopped" sent).
//
// Beside them, supervisord (Debian's "supervisor", when installed) runs
// the same program as its one program and is driven through its own
// control interface, XML-RPC over its inet http server on loopback, on the
// same rows: startProcess until the child runs, stopProcess until the child
// is reaped, and until getProcessInfo says "STOPPED". Its benchmarks are
// registered only when /usr/bin/supervisord (or SUPERVISORD) exists.
//
// The raw start and stop, and supervisord's stop, also run after a pause as
// long as the one the manager's rounds have before the step they time (the
// rows "AfterQuiet", see kQuiet).
//
// Each benchmark reports the median of its rounds in microseconds per step
// (counters "<step>_us", each measured from the request) and its total as
// the iteration time.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/test_support.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
std::string selfPath;

int readyFd = -1;
void onInterrupt(int) {
  ssize_t ignored = ::write(readyFd, "s", 1);
  (void)ignored;
  _exit(0);
}

// The stand-in server: the FIFO is opened and the handler set before the
// 'r', so an interrupt sent at once still finds the handler.
int politeServer(const char* config) {
  readyFd = ::open((std::string(config) + ".ready").c_str(), O_WRONLY | O_CLOEXEC);
  signal(SIGINT, onInterrupt);
  ssize_t ignored = ::write(readyFd, "r", 1);
  (void)ignored;
  for (;;) pause();
}

double micros(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::micro>(to - from).count();
}

// The steps of one kind of round: each step's times, reported as medians.
class Steps {
 public:
  void add(const std::string& step, double us) { samples_[step].push_back(us); }
  void report(benchmark::State& state) {
    for (auto& [step, v] : samples_) {
      std::sort(v.begin(), v.end());
      if (!v.empty()) state.counters[step + "_us"] = v[v.size() / 2];
    }
  }

 private:
  std::map<std::string, std::vector<double>> samples_;
};

// The FIFO the child writes to; held open read-write so that it never
// blocks and never sees end of file.
class Fifo {
 public:
  explicit Fifo(const std::string& path) {
    ::mkfifo(path.c_str(), 0600);
    fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  }
  ~Fifo() { ::close(fd_); }
  char next() const {
    char byte = 0;
    while (::read(fd_, &byte, 1) < 0 && errno == EINTR) {
    }
    return byte;
  }

 private:
  int fd_ = -1;
};

// GET /api/events on a connection of its own: the time each status text
// arrived.
class StatusEvents {
 public:
  explicit StatusEvents(int port) : port_(port), reader_([this] { read(); }) {}
  ~StatusEvents() {
    ::shutdown(fd_.load(), SHUT_RDWR);
    reader_.join();
  }
  // Waits for the next "status" event whose status is `status`, sent after
  // `count` such events had arrived; returns when it arrived.
  Clock::time_point await(const std::string& status, std::size_t count) {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      for (std::size_t i = count; i < seen_.size(); ++i) {
        if (seen_[i].first == status) return seen_[i].second;
      }
      changed_.wait(lock);
    }
  }
  std::size_t count() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_.size();
  }

 private:
  void read() {
    const int fd = testing_support::connectTo(port_);
    fd_.store(fd);
    const std::string head = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n";
    if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) < 0) return;
    std::string buffer;
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      const auto at = Clock::now();
      buffer.append(chunk, static_cast<std::size_t>(n));
      for (std::size_t end; (end = buffer.find("\n\n")) != std::string::npos; buffer.erase(0, end + 2)) {
        const std::string event = buffer.substr(0, end);
        if (event.find("event: status\n") == std::string::npos) continue;
        const auto key = event.find("\"status\":\"");
        if (key == std::string::npos) continue;
        const auto from = key + 10;
        const std::string status = event.substr(from, event.find('"', from) - from);
        std::lock_guard<std::mutex> lock(mu_);
        seen_.emplace_back(status, at);
        changed_.notify_all();
      }
    }
    ::close(fd);
  }

  const int port_;
  std::atomic<int> fd_{-1};
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, Clock::time_point>> seen_;
  std::thread reader_;
};

pid_t spawn(const std::vector<std::string>& args, const std::string& cwd = "") {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

using testing_support::freePort;

int pidFd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

void awaitExit(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

// After its exit, until its parent has reaped it (a zombie still takes a
// signal 0). No event tells another process of a reap, so this looks every
// 20 us, which is the step's resolution.
void awaitReap(pid_t pid) {
  while (::kill(pid, 0) == 0) std::this_thread::sleep_for(std::chrono::microseconds(20));
}

// The real manager in a directory of its own, with this binary as its server.
class ManagerRun {
 public:
  ManagerRun() {
    char tmpl[] = "/tmp/garrowin-startstop-XXXXXX";
    dir = ::mkdtemp(tmpl);
    const char* gui = std::getenv("GARROWIN_GUI");
    const std::string source =
        gui ? gui : (std::filesystem::path(selfPath).parent_path().parent_path() / "src" / "garrowin-gui").string();
    std::filesystem::copy_file(source, dir + "/garrowin-gui");
    std::filesystem::create_symlink(selfPath, dir + "/garrowin");
    const std::string config = dir + "/config.yaml";
    std::string text;
    for (int i = 0; i < 40; ++i) text += "option_" + std::to_string(i) + ": value\n";
    FILE* f = std::fopen(config.c_str(), "w");
    std::fputs(text.c_str(), f);
    std::fclose(f);
    fifo = std::make_unique<Fifo>(config + ".ready");
    port = freePort();
    pid = spawn({dir + "/garrowin-gui", "--port", std::to_string(port), "--no-browser"}, dir);
    const auto limit = Clock::now() + std::chrono::seconds(10);
    while (testing_support::request(port, "GET", "/api/status").status != 200 && Clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    events = std::make_unique<StatusEvents>(port);
  }
  ~ManagerRun() {
    events.reset();
    ::kill(pid, SIGTERM);
    int status;
    ::waitpid(pid, &status, 0);
    std::filesystem::remove_all(dir);
  }
  int childPid() {
    const std::string body = testing_support::request(port, "GET", "/api/status").body;
    const auto at = body.find("\"pid\":");
    return at == std::string::npos ? 0 : std::atoi(body.c_str() + at + 6);
  }

  std::string dir;
  std::unique_ptr<Fifo> fifo;
  int port = 0;
  pid_t pid = -1;
  std::unique_ptr<StatusEvents> events;
};

// GET /api/status until it says `status` (each request waits while a start
// or stop runs, so this is mostly one request); the requests before the one
// that said it.
int pollStatus(const ManagerRun& run, const std::string& status) {
  const std::string quoted = "\"" + status + "\"";
  int polls = 0;
  while (testing_support::request(run.port, "GET", "/api/status").body.find(quoted) == std::string::npos) ++polls;
  return polls;
}

// How a manager round learns that a step is over before it takes the next.
// From the status, as supervisord's rounds learn it from getProcessInfo and
// the raw rounds from the child: the next step follows at once. Or from the
// event stream, as the page does: a stream's looks are 20 ms apart
// (api/sse.h), so there each step comes after some 20 ms in which the
// machine had nothing to do for the bench (see kQuiet).
enum class Follow { Status, Events };

// Until the child says it runs. The polled stops leave their child's 's'
// in the FIFO: read as the next child's 'r', it had supervisord's next stop
// sent before that child had its handler, and the stop then waited out
// supervisord's 5 s and killed it.
void awaitRuns(const Fifo& fifo) {
  while (fifo.next() != 'r') {
  }
}

// Until the manager says `status`: polled, or as a status event after the
// first `seen` ones.
void awaitStatus(ManagerRun& run, Follow follow, const std::string& status, std::size_t seen) {
  if (follow == Follow::Events) {
    run.events->await(status, seen);
  } else {
    pollStatus(run, status);
  }
}

// A child started and running, for a stop round.
struct Running {
  pid_t pid;
  int pidfd;
};

Running startChild(ManagerRun& run, Follow follow) {
  const std::size_t started = run.events->count();
  testing_support::request(run.port, "POST", "/api/start");
  awaitRuns(*run.fifo);
  awaitStatus(run, follow, "running", started);
  const pid_t pid = run.childPid();
  return {pid, pidFd(pid)};
}

// One start round: POST /api/start until the child runs (following the
// events, until "running" is sent as well); its times are added to `steps`
// and the request's time to the child running is returned (-1 when the
// start is refused). The stop after it is not timed.
double startRound(ManagerRun& run, Follow follow, Steps& steps) {
  const std::size_t seen = run.events->count();
  const auto t0 = Clock::now();
  if (testing_support::request(run.port, "POST", "/api/start").status != 200) return -1;
  const auto replied = Clock::now();
  run.fifo->next();
  const auto runs = Clock::now();
  if (follow == Follow::Events) {
    steps.add("3_running_sent", micros(t0, run.events->await("running", seen)));
  } else {
    pollStatus(run, "running");
  }
  steps.add("1_reply", micros(t0, replied));
  steps.add("2_child_runs", micros(t0, runs));

  const std::size_t before = run.events->count();
  testing_support::request(run.port, "POST", "/api/stop");
  run.fifo->next();
  awaitStatus(run, follow, "stopped", before);
  return micros(t0, runs);
}

void managerStart(benchmark::State& state, Follow follow) {
  ManagerRun run;
  Steps steps;
  for (auto _ : state) {
    const double us = startRound(run, follow, steps);
    if (us < 0) {
      state.SkipWithError("start refused");
      break;
    }
    state.SetIterationTime(us / 1e6);
  }
  steps.report(state);
}
void BM_ManagerStart(benchmark::State& state) { managerStart(state, Follow::Status); }
void BM_ManagerStartFollowingEvents(benchmark::State& state) { managerStart(state, Follow::Events); }
BENCHMARK(BM_ManagerStart)->Iterations(100)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ManagerStartFollowingEvents)->Iterations(100)->UseManualTime()->Unit(benchmark::kMicrosecond);

// One stop round up to the reap, for either supervisor: `stop` sends the
// request and returns with its reply. Adds the steps; returns the request's
// time and the reap's.
template <class Stop>
std::pair<Clock::time_point, Clock::time_point> timeStop(const Running& child, Fifo& fifo, Steps& steps, Stop stop) {
  const auto t0 = Clock::now();
  stop();
  const auto replied = Clock::now();
  fifo.next();
  const auto interrupted = Clock::now();
  awaitExit(child.pidfd);
  const auto exited = Clock::now();
  ::close(child.pidfd);
  awaitReap(child.pid);
  const auto reaped = Clock::now();
  steps.add("1_reply", micros(t0, replied));
  steps.add("2_child_interrupted", micros(t0, interrupted));
  steps.add("3_child_exited", micros(t0, exited));
  steps.add("4_child_reaped", micros(t0, reaped));
  return {t0, reaped};
}

// POST /api/stop of a running child until it is reaped; following the
// events, until "stopped" is sent on the event stream (what the page
// follows), which is then the iteration's time.
void managerStop(benchmark::State& state, Follow follow) {
  ManagerRun run;
  Steps steps;
  for (auto _ : state) {
    const Running child = startChild(run, follow);
    const std::size_t seen = run.events->count();
    const auto [t0, reaped] =
        timeStop(child, *run.fifo, steps, [&] { testing_support::request(run.port, "POST", "/api/stop"); });
    if (follow == Follow::Events) {
      const auto shown = run.events->await("stopped", seen);
      steps.add("6_stopped_sent", micros(t0, shown));
      state.SetIterationTime(micros(t0, shown) / 1e6);
    } else {
      state.SetIterationTime(micros(t0, reaped) / 1e6);
      pollStatus(run, "stopped");
    }
  }
  steps.report(state);
}
void BM_ManagerStop(benchmark::State& state) { managerStop(state, Follow::Status); }
void BM_ManagerStopFollowingEvents(benchmark::State& state) { managerStop(state, Follow::Events); }
BENCHMARK(BM_ManagerStop)->Iterations(100)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ManagerStopFollowingEvents)->Iterations(100)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The same stop, followed by polling GET /api/status from the reply on
// until it says "stopped" (a status request waits while the stop runs).
void BM_ManagerStopPolled(benchmark::State& state) {
  ManagerRun run;
  Steps steps;
  for (auto _ : state) {
    const int pidfd = startChild(run, Follow::Status).pidfd;
    const auto t0 = Clock::now();
    testing_support::request(run.port, "POST", "/api/stop");
    const int polls = pollStatus(run, "stopped");
    const auto polled = Clock::now();
    steps.add("5_status_says_stopped", micros(t0, polled));
    steps.add("polls_before", polls);
    state.SetIterationTime(micros(t0, polled) / 1e6);
    awaitExit(pidfd);
    ::close(pidfd);
  }
  steps.report(state);
}
BENCHMARK(BM_ManagerStopPolled)->Iterations(100)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The same program spawned on the bench's own thread, with no pipes, no
// group and no parent-death signal: the floor.
class RawChild {
 public:
  RawChild() : dir_(makeDir()), config_(dir_ + "/config.yaml"), fifo_(config_ + ".ready") {}
  ~RawChild() { std::filesystem::remove_all(dir_); }
  // Spawns it; returns when it runs.
  void start() {
    pid_ = spawn({selfPath, "--config", config_});
    fifo_.next();
  }
  // Interrupts it; returns when the interrupt has reached it.
  void interrupt() {
    ::kill(pid_, SIGINT);
    fifo_.next();
  }
  void reap() {
    int status;
    ::waitpid(pid_, &status, 0);
  }

 private:
  static std::string makeDir() {
    char tmpl[] = "/tmp/garrowin-startstop-XXXXXX";
    return ::mkdtemp(tmpl);
  }
  const std::string dir_;
  const std::string config_;
  Fifo fifo_;
  pid_t pid_ = -1;
};

// The manager's rounds that follow the events start, and stop, their child
// after some 20 ms in which the machine had nothing to do for the bench. A
// child started or stopped after such a pause takes longer, to run and to
// end, than one started right after the last (caches and idle cores gone
// cold): the rows "AfterQuiet" give the floor and the peer the same pause
// before the step they time.
constexpr auto kQuiet = std::chrono::milliseconds(20);

void rawStart(benchmark::State& state, std::chrono::milliseconds pause) {
  RawChild child;
  Steps steps;
  for (auto _ : state) {
    std::this_thread::sleep_for(pause);
    const auto t0 = Clock::now();
    child.start();
    const auto runs = Clock::now();
    steps.add("2_child_runs", micros(t0, runs));
    state.SetIterationTime(micros(t0, runs) / 1e6);
    child.interrupt();
    child.reap();
  }
  steps.report(state);
}
void BM_RawStart(benchmark::State& state) { rawStart(state, std::chrono::milliseconds(0)); }
void BM_RawStartAfterQuiet(benchmark::State& state) { rawStart(state, kQuiet); }
BENCHMARK(BM_RawStart)->Iterations(100)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawStartAfterQuiet)->Iterations(100)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The manager's start and the raw spawn round by round in one benchmark, so
// that both meet the same moments of a shared machine: counters are the
// medians of each and their ratio ("manager_per_raw", not a time).
void BM_StartBesideRaw(benchmark::State& state) {
  ManagerRun run;
  RawChild raw;
  Steps steps;
  std::vector<double> managerTimes, rawTimes;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    raw.start();
    const double rawUs = micros(t0, Clock::now());
    raw.interrupt();
    raw.reap();
    const double managerUs = startRound(run, Follow::Status, steps);
    if (managerUs < 0) {
      state.SkipWithError("start refused");
      break;
    }
    rawTimes.push_back(rawUs);
    managerTimes.push_back(managerUs);
    state.SetIterationTime(managerUs / 1e6);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  const double m = median(managerTimes), r = median(rawTimes);
  state.counters["manager_us"] = m;
  state.counters["raw_us"] = r;
  state.counters["manager_per_raw"] = r > 0 ? m / r : 0;
}
BENCHMARK(BM_StartBesideRaw)->Iterations(100)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The floor of a stop: SIGINT to the running child, until it is reaped.
void rawStop(benchmark::State& state, std::chrono::milliseconds pause) {
  RawChild child;
  Steps steps;
  for (auto _ : state) {
    child.start();
    std::this_thread::sleep_for(pause);
    const auto t0 = Clock::now();
    child.interrupt();
    const auto interrupted = Clock::now();
    child.reap();
    const auto reaped = Clock::now();
    steps.add("2_child_interrupted", micros(t0, interrupted));
    steps.add("3_child_exited", micros(t0, reaped));
    state.SetIterationTime(micros(t0, reaped) / 1e6);
  }
  steps.report(state);
}
void BM_RawStop(benchmark::State& state) { rawStop(state, std::chrono::milliseconds(0)); }
void BM_RawStopAfterQuiet(benchmark::State& state) { rawStop(state, kQuiet); }
BENCHMARK(BM_RawStop)->Iterations(100)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawStopAfterQuiet)->Iterations(100)->UseManualTime()->Unit(benchmark::kMicrosecond);

// supervisord, the peer: its own process with its own configuration in a
// temporary directory, this binary as its one program ("garrowin", not
// started by itself, SIGINT to stop, RUNNING as soon as it is spawned, as
// the manager says "running" once the exec succeeded), its control
// interface on a loopback port. Started and ended by its pid.
std::string supervisordPath() {
  const char* given = std::getenv("SUPERVISORD");
  const std::string path = given ? given : "/usr/bin/supervisord";
  return ::access(path.c_str(), X_OK) == 0 ? path : "";
}

// The text of the first <tag>...</tag> after <name>member</name> in an
// XML-RPC reply ("" when there is none).
std::string member(const std::string& reply, const std::string& name, const std::string& tag) {
  const auto at = reply.find("<name>" + name + "</name>");
  if (at == std::string::npos) return "";
  const auto open = reply.find("<" + tag + ">", at);
  if (open == std::string::npos) return "";
  const auto from = open + tag.size() + 2;
  return reply.substr(from, reply.find('<', from) - from);
}

class SupervisordRun {
 public:
  SupervisordRun() {
    char tmpl[] = "/tmp/garrowin-supervisord-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    const std::string config = dir_ + "/config.yaml";
    FILE* c = std::fopen(config.c_str(), "w");
    std::fclose(c);
    fifo = std::make_unique<Fifo>(config + ".ready");
    port = freePort();
    const std::string conf = dir_ + "/supervisord.conf";
    FILE* f = std::fopen(conf.c_str(), "w");
    std::fprintf(f,
                 "[supervisord]\nnodaemon=true\nlogfile=%s/supervisord.log\npidfile=%s/supervisord.pid\n"
                 "childlogdir=%s\n\n"
                 "[inet_http_server]\nport=127.0.0.1:%d\n\n"
                 "[rpcinterface:supervisor]\n"
                 "supervisor.rpcinterface_factory = supervisor.rpcinterface:make_main_rpcinterface\n\n"
                 "[program:garrowin]\ncommand=%s --config %s\ndirectory=%s\nautostart=false\nautorestart=false\n"
                 "startsecs=0\nstopsignal=INT\nstopwaitsecs=5\n",
                 dir_.c_str(), dir_.c_str(), dir_.c_str(), port, selfPath.c_str(), config.c_str(), dir_.c_str());
    std::fclose(f);
    pid_ = spawn({supervisordPath(), "-n", "-c", conf}, dir_);
    const auto limit = Clock::now() + std::chrono::seconds(10);
    while (call("supervisor.getState").status != 200 && Clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~SupervisordRun() {
    ::kill(pid_, SIGTERM);
    int status;
    ::waitpid(pid_, &status, 0);
    std::filesystem::remove_all(dir_);
  }
  // One XML-RPC call, each argument already an XML-RPC <value>'s content.
  testing_support::HttpReply call(const std::string& method, const std::vector<std::string>& args = {}) {
    std::string body = "<?xml version=\"1.0\"?><methodCall><methodName>" + method + "</methodName><params>";
    for (const auto& a : args) body += "<param><value>" + a + "</value></param>";
    body += "</params></methodCall>";
    return testing_support::request(port, "POST", "/RPC2", body, {{"Content-Type", "text/xml"}});
  }
  testing_support::HttpReply startProcess(bool wait) {
    return call("supervisor.startProcess", {"<string>garrowin</string>", wait ? "<boolean>1</boolean>" : "<boolean>0</boolean>"});
  }
  testing_support::HttpReply stopProcess(bool wait) {
    return call("supervisor.stopProcess", {"<string>garrowin</string>", wait ? "<boolean>1</boolean>" : "<boolean>0</boolean>"});
  }
  testing_support::HttpReply info() { return call("supervisor.getProcessInfo", {"<string>garrowin</string>"}); }
  // Started with startProcess (answered once RUNNING), and running.
  Running startChild() {
    startProcess(true);
    awaitRuns(*fifo);
    const pid_t pid = std::atoi(member(info().body, "pid", "int").c_str());
    return {pid, pidFd(pid)};
  }

  std::unique_ptr<Fifo> fifo;
  int port = 0;

 private:
  std::string dir_;
  pid_t pid_ = -1;
};

// startProcess (not waiting for RUNNING, as the manager's start answers
// at once) until the child runs; the stop between rounds is not timed.
void BM_SupervisordStart(benchmark::State& state) {
  SupervisordRun run;
  Steps steps;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (run.startProcess(false).body.find("<boolean>1</boolean>") == std::string::npos) {
      state.SkipWithError("startProcess refused");
      break;
    }
    const auto replied = Clock::now();
    run.fifo->next();
    const auto runs = Clock::now();
    steps.add("1_reply", micros(t0, replied));
    steps.add("2_child_runs", micros(t0, runs));
    state.SetIterationTime(micros(t0, runs) / 1e6);
    run.stopProcess(true);
    run.fifo->next();
  }
  steps.report(state);
}

// stopProcess (not waiting) of a running child, step by step until it is reaped.
void supervisordStop(benchmark::State& state, std::chrono::milliseconds pause) {
  SupervisordRun run;
  Steps steps;
  for (auto _ : state) {
    const Running child = run.startChild();
    std::this_thread::sleep_for(pause);
    const auto [t0, reaped] = timeStop(child, *run.fifo, steps, [&] { run.stopProcess(false); });
    state.SetIterationTime(micros(t0, reaped) / 1e6);
    while (member(run.info().body, "statename", "string") != "STOPPED") {
    }
  }
  steps.report(state);
}
void BM_SupervisordStop(benchmark::State& state) { supervisordStop(state, std::chrono::milliseconds(0)); }
void BM_SupervisordStopAfterQuiet(benchmark::State& state) { supervisordStop(state, kQuiet); }

// The same stop, then getProcessInfo polled from the reply on until it says
// "STOPPED", as BM_ManagerStopPolled polls the status.
void BM_SupervisordStopPolled(benchmark::State& state) {
  SupervisordRun run;
  Steps steps;
  for (auto _ : state) {
    const int pidfd = run.startChild().pidfd;
    const auto t0 = Clock::now();
    run.stopProcess(false);
    int polls = 0;
    while (member(run.info().body, "statename", "string") != "STOPPED") ++polls;
    const auto polled = Clock::now();
    steps.add("5_status_says_stopped", micros(t0, polled));
    steps.add("polls_before", polls);
    state.SetIterationTime(micros(t0, polled) / 1e6);
    awaitExit(pidfd);
    ::close(pidfd);
  }
  steps.report(state);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--config") == 0) return politeServer(argv[2]);
  selfPath = std::filesystem::canonical("/proc/self/exe").string();
  benchmark::Initialize(&argc, argv);
  if (supervisordPath().empty()) {
    std::fprintf(stderr, "supervisord not installed: its benchmarks are left out\n");
  } else {
    for (auto [name, function] : {std::pair{"BM_SupervisordStart", &BM_SupervisordStart},
                                  std::pair{"BM_SupervisordStop", &BM_SupervisordStop},
                                  std::pair{"BM_SupervisordStopAfterQuiet", &BM_SupervisordStopAfterQuiet},
                                  std::pair{"BM_SupervisordStopPolled", &BM_SupervisordStopPolled}})
      benchmark::RegisterBenchmark(name, function)->Iterations(100)->UseManualTime()->Unit(benchmark::kMicrosecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
