#include "supervisor/web_probe.h"

#include <utility>

#include "supervisor/web_request.h"

namespace garrowin {
namespace {

std::uint16_t portNumber(const std::string& text) {
  if (text.empty() || text.size() > 5) return 0;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535 ? static_cast<std::uint16_t>(value) : 0;
}

}  // namespace

WebProbe::WebProbe(LogSink& log, platform::Clock& clock, ChangeNotice& changes, const std::string& port, Hung hung,
                   EventSink* events)
    : log_(log), clock_(clock), changes_(changes), port_(portNumber(port)), portText_(port), hung_(std::move(hung)),
      events_(events) {}

void WebProbe::begin(const Launch& launch, int pid) {
  {
    MutexLock lock(mu_);
    current_ = launch.number;
    pid_ = pid;
    judge_ = WebUiJudge();
    // Taken here, before the launch is visible to anyone: a test that moves
    // an injected clock once the child runs finds the first probe due.
    due_ = clock_.now() + kInterval;
  }
  told();
}

void WebProbe::end(const Launch& launch) {
  {
    MutexLock lock(mu_);
    if (current_ != launch.number) return;
    current_ = 0;
  }
  told();
}

// Woken with mu_ let go: a prober or a reader of the state woken while it
// is held would run only to wait for it, and on a stop that is time before
// the interrupt is sent.
void WebProbe::told() {
  changed_.notify_all();
  changes_.notify();
}

bool WebProbe::current(const Launch& launch) const {
  MutexLock lock(mu_);
  return current_ == launch.number;
}

WebUiState WebProbe::state() const {
  MutexLock lock(mu_);
  return current_ != 0 ? judge_.state() : WebUiState{};
}

void WebProbe::run(const Launch& launch) {
  if (port_ == 0) return;
  for (;;) {
    platform::Clock::TimePoint due;
    {
      MutexLock lock(mu_);
      while (current_ == launch.number && clock_.now() < due_) clock_.waitUntil(lock, mu_, changed_, due_);
      if (current_ != launch.number) return;
      due = due_;
      // Every kInterval on one grid; a prober held up for more than a whole
      // interval (a stalled machine) starts the grid again instead of
      // catching up with a burst of probes.
      const auto now = clock_.now();
      due_ = now - due > kInterval ? now + kInterval : due + kInterval;
    }
    // The deadline follows the grid too, so that it stays kAnswerDeadline
    // after the time the probe was due.
    const bool answered =
        askForStatusLine(port_, clock_, due + kAnswerDeadline, [this, &launch] { return current(launch); });
    bool hung = false;
    {
      MutexLock lock(mu_);
      if (current_ != launch.number) return;
      const WebUiJudge::Step step = judge_.probed(answered, clock_.now(), clock_.epochSeconds());
      if (step.change == WebUiJudge::Change::NotAnswering) {
        logWarningEvent(log_, events_, "Server's web interface is not answering (port " + portText_ + ")",
                        SupervisionEvent::Kind::NotAnswering, ServiceStatus::Running, pid_);
      } else if (step.change == WebUiJudge::Change::AnsweringAgain) {
        logEvent(log_, events_, "Server's web interface is answering again (port " + portText_ + ")",
                 SupervisionEvent::Kind::Answering, ServiceStatus::Running, pid_);
      }
      hung = step.hung;
      if (step.change != WebUiJudge::Change::None) changes_.notify();
    }
    if (hung && hung_) hung_(launch);
  }
}

}  // namespace garrowin
