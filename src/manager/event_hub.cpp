#include "manager/event_hub.h"

#include <string>
#include <utility>

#include "platform/clock.h"

namespace garrowin {

void EventHub::supervisionEvent(SupervisionEvent event) {
  // Carries the dropped event out of the locked block, so that the log is called without mu_ held.
  std::optional<SupervisionEvent> dropped;
  {
    MutexLock lock(mu_);
    event.id = ++lastId_;
    event.time = platform::nowSeconds();
    kept_.push_back(event);
    if (kept_.size() > kKept) kept_.pop_front();
    if (queueOpen_ && !closed_) {
      queue_.push_back(std::move(event));
      if (queue_.size() > kQueueLimit) {
        dropped = std::move(queue_.front());
        queue_.pop_front();
        ++counts_.dropped;
      }
      changed_.notify_all();
    }
  }
  // Poked after the event is in kept_, so a stream that wakes finds it through after().
  changes_.notify();
  if (dropped) {
    log_.appendLog("Event command queue full (" + std::to_string(kQueueLimit) + "): dropped the oldest event (" +
                   eventKindName(dropped->kind) + " at " + platform::localTimeOfDay(dropped->time) + ")");
  }
}

std::uint64_t EventHub::newestId() const {
  MutexLock lock(mu_);
  return lastId_;
}

std::vector<SupervisionEvent> EventHub::after(std::uint64_t id) const {
  MutexLock lock(mu_);
  std::vector<SupervisionEvent> newer;
  for (const SupervisionEvent& e : kept_) {
    if (e.id > id) newer.push_back(e);
  }
  return newer;
}

void EventHub::openQueue() {
  MutexLock lock(mu_);
  queueOpen_ = true;
}

std::optional<SupervisionEvent> EventHub::take() {
  MutexLock lock(mu_);
  while (!closed_ && queue_.empty()) lock.wait(changed_);
  // Closing wins over waiting events: they stay in the queue and are not handed out.
  if (closed_) return std::nullopt;
  SupervisionEvent next = std::move(queue_.front());
  queue_.pop_front();
  // Set under the same lock as the pop: otherwise waitDrained() could see an empty queue and no
  // running command while this event is still to be handled.
  running_ = true;
  return next;
}

void EventHub::finished(CommandOutcome outcome) {
  MutexLock lock(mu_);
  switch (outcome) {
    case CommandOutcome::Ok: ++counts_.ok; break;
    case CommandOutcome::Failed: ++counts_.failed; break;
    case CommandOutcome::TimedOut: ++counts_.timedOut; break;
    case CommandOutcome::Dropped: ++counts_.dropped; break;
  }
  running_ = false;
  changed_.notify_all();
}

void EventHub::closeQueue() {
  MutexLock lock(mu_);
  closed_ = true;
  changed_.notify_all();
}

bool EventHub::waitDrained(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  MutexLock lock(mu_);
  while ((!queue_.empty() || running_) && !closed_) {
    if (!lock.waitUntil(changed_, deadline)) break;
  }
  // Judged from the state and not from how the wait ended: closing with events still queued gives
  // false.
  return queue_.empty() && !running_;
}

bool EventHub::commandBusy() const {
  MutexLock lock(mu_);
  return !queue_.empty() || running_;
}

EventHub::Counts EventHub::counts() const {
  MutexLock lock(mu_);
  return counts_;
}

}  // namespace garrowin
