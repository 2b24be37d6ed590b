// Where the supervision events go (supervision_event.h): the newest few are
// kept for the event streams, and, once a command is set up, each one waits
// in a bounded queue for the event command's runner.
//
// The queue holds at most kQueueLimit events; one more drops the oldest,
// which is counted and logged, so a command that cannot keep up never
// grows the manager's memory nor holds up the supervisor. Receiving an
// event takes only the hub's own lock (a leaf) and, for a drop, the log's
// after it, so it may be called under procMu or the web probe's lock.
//
// Lock: one mutex of its own, a leaf; nothing is logged while it is held.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "manager/change_notice.h"
#include "manager/log_sink.h"
#include "manager/supervision_event.h"
#include "platform/mutex.h"

namespace garrowin {

class EventHub final : public EventSink {
 public:
  static constexpr std::size_t kQueueLimit = 64;  // events waiting for the command
  static constexpr std::size_t kKept = 64;        // the newest events, for the streams

  // What became of the events handed to the command (the metric's results).
  enum class CommandOutcome { Ok, Failed, TimedOut, Dropped };
  struct Counts {
    std::uint64_t ok = 0, failed = 0, timedOut = 0, dropped = 0;
  };

  // `log` and `changes` must outlive the hub; `changes` is poked at each event.
  EventHub(LogSink& log, ChangeNotice& changes) : log_(log), changes_(changes) {}
  EventHub(const EventHub&) = delete;
  EventHub& operator=(const EventHub&) = delete;

  // Stamps the event's number and time, keeps it for the streams and, while
  // a command is set up, queues it for the command.
  void supervisionEvent(SupervisionEvent event) override;

  // For the streams: the newest event's number (0 before the first), and
  // the kept events numbered above `id`, oldest first.
  std::uint64_t newestId() const;
  std::vector<SupervisionEvent> after(std::uint64_t id) const;

  // For the command's runner. From openQueue() on, every event is queued.
  void openQueue();
  // Waits for the oldest queued event and takes it; nullopt once the queue
  // is closed (what still waits in it then is not run).
  std::optional<SupervisionEvent> take();
  // What became of a taken event's command; the runner is idle again.
  void finished(CommandOutcome outcome);
  // Ends take() for good.
  void closeQueue();
  // Waits until nothing is queued and no command runs, `limit` passes or
  // the queue is closed; true when drained. For the manager's end.
  bool waitDrained(std::chrono::milliseconds limit);

  Counts counts() const;
  // An event waits for the command or its command runs.
  bool commandBusy() const;

 private:
  LogSink& log_;
  ChangeNotice& changes_;
  mutable Mutex mu_;
  std::condition_variable changed_;  // with mu_: queued, taken, finished, closed
  std::uint64_t lastId_ GW_GUARDED_BY(mu_) = 0;
  std::deque<SupervisionEvent> kept_ GW_GUARDED_BY(mu_);
  std::deque<SupervisionEvent> queue_ GW_GUARDED_BY(mu_);
  bool queueOpen_ GW_GUARDED_BY(mu_) = false;
  bool closed_ GW_GUARDED_BY(mu_) = false;
  bool running_ GW_GUARDED_BY(mu_) = false;  // a taken event's command has not finished
  Counts counts_ GW_GUARDED_BY(mu_);
};

}  // namespace garrowin
