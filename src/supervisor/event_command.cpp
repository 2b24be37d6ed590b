#include "supervisor/event_command.h"

#include <memory>
#include <optional>
#include <string_view>

#include "platform/process.h"
#include "supervisor/child_run.h"
#include "supervisor/output_reader.h"

namespace garrowin {
namespace {

// Each stream's one read buffer: a command's output is a few lines.
constexpr std::size_t kCommandReadBuffer = 4096;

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
    if (current_) current_->cutGracePeriod();
    changed_.notify_all();
  }
  events_.closeQueue();
  MutexLock lock(mu_);
  while (serving_) lock.wait(changed_);
}

void EventCommand::serve() {
  while (const std::optional<SupervisionEvent> event = events_.take()) events_.finished(run(*event));
  MutexLock lock(mu_);
  serving_ = false;
  changed_.notify_all();
}

EventHub::CommandOutcome EventCommand::run(const SupervisionEvent& event) {
  const std::string what = std::string("Event command (") + eventKindName(event.kind) + ")";
  const platform::SpawnResult spawned =
      platform::spawnShellCommand(command_, platform::SpawnOptions{eventEnvironment(event, panel_)});
  if (!spawned.ok()) {
    log_.appendLog("ERROR: " + what + " could not be started: " + spawned.status().message());
    return EventHub::CommandOutcome::Failed;
  }
  const auto child = std::make_shared<ChildRun>(clock_);
  child->process = spawned.value();
  const EndPolicy limit = EndPolicy::killAt(clock_.now() + kTimeLimit);
  {
    // From here on stop() ends it too.
    MutexLock lock(mu_);
    current_ = child;
    if (stopping_) child->cutGracePeriod();
  }
  struct Done {
    EventCommand& command;
    ~Done() {
      MutexLock lock(command.mu_);
      command.current_.reset();
    }
  } done{*this};

  // An unterminated last line is logged at the stream's end, whole (no idle flush).
  LogSink& log = log_;
  const Status watched = watchRun(
      child, startThread_,
      [&log](platform::OutputStream& stream) {
        readLines(
            stream,
            [&log](const LineAssembler::Output& out) {
              if (out.lines.empty()) return;
              std::vector<std::string> prefixed;
              for (std::string_view line : out.lines) prefixed.push_back(kOutputPrefix + std::string(line));
              log.appendLogs(std::vector<std::string_view>(prefixed.begin(), prefixed.end()));
            },
            std::nullopt, kCommandReadBuffer);
      },
      [](const platform::ExitStatus&) {});
  if (!watched.ok()) {
    child->process->killGroup();
    child->process->reap();
    child->waitReadersEnded();
    log_.appendLog("ERROR: Failed to start a background task: " + watched.message());
    return EventHub::CommandOutcome::Failed;
  }

  // The exit, then what the command started in its group, within the limit
  // (or until stop() cuts it); then the kill.
  const RunEnd end = endRun(*child, limit);
  child->waitReadersEnded();
  const bool stopped = child->notes().cut;
  if (end.killed && !stopped) {
    log_.appendLog(what + " still running after " + std::to_string(kTimeLimit.count()) +
                   " s: ended it with its process group");
    return EventHub::CommandOutcome::TimedOut;
  }
  // Ended by stop(): the manager is ending, nothing to tell.
  if (end.killed) return EventHub::CommandOutcome::Failed;
  const platform::ExitStatus status = child->process->reap();  // reaped already: its status
  if (status.success) return EventHub::CommandOutcome::Ok;
  log_.appendLog(what + " failed: " + status.description);
  return EventHub::CommandOutcome::Failed;
}

}  // namespace garrowin
