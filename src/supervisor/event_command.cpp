#include "supervisor/event_command.h"

#include <algorithm>
#include <memory>
#include <string_view>
#include <thread>

#include "platform/process.h"
#include "supervisor/output_reader.h"

namespace garrowin {
namespace {

// How long one read waits before the runner looks at its clock again.
constexpr int kReadSliceMs = 20;

}  // namespace

std::vector<std::pair<std::string, std::string>> eventEnvironment(const SupervisionEvent& event,
                                                                  const std::string& panel) {
  return {
      {"GARROWIN_EVENT", eventKindName(event.kind)},
      {"GARROWIN_STATUS", statusText(event.status)},
      {"GARROWIN_PID", event.pid > 0 ? std::to_string(event.pid) : ""},
      {"GARROWIN_EXIT", event.exit},
      {"GARROWIN_MESSAGE", event.message},
      {"GARROWIN_ACTOR", event.actor},
      {"GARROWIN_TIME", platform::localRfc3339(event.time)},
      {"GARROWIN_PANEL", panel},
  };
}

EventCommand::EventCommand(EventHub& events, LogSink& log, platform::Clock& clock, std::string command,
                           std::string panel, platform::ThreadStarter startThread)
    : events_(events), log_(log), clock_(clock), command_(std::move(command)), panel_(std::move(panel)),
      startThread_(std::move(startThread)) {}

EventCommand::~EventCommand() { stop(); }

Status EventCommand::start() {
  {
    MutexLock lock(mu_);
    serving_ = true;
  }
  const Status started = startThread_([this] { serve(); });
  if (!started.ok()) {
    MutexLock lock(mu_);
    serving_ = false;
    return started;
  }
  // Only now: with no runner, the events would only fill the queue.
  events_.openQueue();
  return {};
}

void EventCommand::stop() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
    changed_.notify_all();
  }
  events_.closeQueue();
  MutexLock lock(mu_);
  while (serving_) lock.wait(changed_);
}

bool EventCommand::stopping() const {
  MutexLock lock(mu_);
  return stopping_;
}

void EventCommand::serve() {
  while (const std::optional<SupervisionEvent> event = events_.take()) events_.finished(run(*event));
  MutexLock lock(mu_);
  serving_ = false;
  changed_.notify_all();
}

namespace {

// One stream of a run: its bytes become prefixed log lines.
class OutputLines {
 public:
  OutputLines(platform::OutputStream& stream, LogSink& log) : stream_(stream), log_(log) {}
  bool open() const { return open_; }

  // One read that waits at most `waitMs`; the stream is no longer open
  // once it has ended.
  void pump(int waitMs) {
    char buffer[4096];
    const platform::IoResult got = stream_.read(buffer, sizeof buffer, waitMs);
    if (got.outcome == platform::IoOutcome::Data) {
      assembler_.feed(std::string_view(buffer, got.bytes), lines_);
    } else if (got.outcome != platform::IoOutcome::TimedOut) {
      assembler_.flush(lines_);
      open_ = false;
    }
    if (lines_.lines.empty()) return;
    std::vector<std::string> prefixed;
    for (std::string_view line : lines_.lines) prefixed.push_back(EventCommand::kOutputPrefix + std::string(line));
    lines_.clear();
    log_.appendLogs(std::vector<std::string_view>(prefixed.begin(), prefixed.end()));
  }

 private:
  platform::OutputStream& stream_;
  LogSink& log_;
  LineAssembler assembler_;
  LineAssembler::Output lines_;
  bool open_ = true;
};

}  // namespace

EventHub::CommandOutcome EventCommand::run(const SupervisionEvent& event) {
  const std::string what = std::string("Event command (") + eventKindName(event.kind) + ")";
  const platform::SpawnResult spawned =
      platform::spawnShellCommand(command_, platform::SpawnOptions{eventEnvironment(event, panel_)});
  if (!spawned.status.ok()) {
    log_.appendLog("ERROR: " + what + " could not be started: " + spawned.status.message());
    return EventHub::CommandOutcome::Failed;
  }
  const std::shared_ptr<platform::Process> process = spawned.process;
  const platform::Clock::TimePoint deadline = clock_.now() + kTimeLimit;

  // The exit is waited for on a thread of its own, so that this one can
  // read the output and keep the time limit meanwhile.
  bool exited = false;
  platform::ExitStatus exit;
  const Status waiting = startThread_([this, process, &exited, &exit] {
    const platform::ExitStatus status = process->reap();
    MutexLock lock(mu_);
    exit = status;
    exited = true;
    changed_.notify_all();
  });
  if (!waiting.ok()) {
    process->killGroup();
    process->reap();
    log_.appendLog("ERROR: Failed to start a background task: " + waiting.message());
    return EventHub::CommandOutcome::Failed;
  }

  // Ends the run with its whole group, once: at the time limit (logged),
  // or because the runner is stopping.
  bool ended = false, timedOut = false;
  auto endIfDue = [&] {
    if (ended) return;
    const bool late = clock_.now() >= deadline;
    if (!late && !stopping()) return;
    ended = true;
    timedOut = late;
    process->killGroup();
    if (late) {
      log_.appendLog(what + " still running after " + std::to_string(kTimeLimit.count()) +
                     " s: ended it with its process group");
    }
  };

  OutputLines out(process->standardOutput(), log_), err(process->standardError(), log_);
  while (out.open() || err.open()) {
    if (out.open()) out.pump(kReadSliceMs);
    if (err.open()) err.pump(out.open() ? 0 : kReadSliceMs);
    endIfDue();
  }
  // Both streams may end (closed by the command) before it exits.
  for (;;) {
    {
      MutexLock lock(mu_);
      while (!exited && (ended || (!stopping_ && clock_.now() < deadline))) {
        if (ended) {
          lock.wait(changed_);
        } else {
          clock_.waitUntil(lock, mu_, changed_, deadline);
        }
      }
      if (exited) break;
    }
    endIfDue();
  }
  // What the command started in its group ends within the same limit.
  for (auto pause = std::chrono::milliseconds(1); !process->groupGone();
       pause = std::min(pause * 2, std::chrono::milliseconds(20))) {
    endIfDue();
    std::this_thread::sleep_for(pause);
  }

  if (timedOut) return EventHub::CommandOutcome::TimedOut;
  platform::ExitStatus status;
  {
    MutexLock lock(mu_);
    status = exit;
  }
  // Ended by stop(): the manager is ending, nothing to tell.
  if (ended) return EventHub::CommandOutcome::Failed;
  if (status.success) return EventHub::CommandOutcome::Ok;
  log_.appendLog(what + " failed: " + status.description);
  return EventHub::CommandOutcome::Failed;
}

}  // namespace garrowin
