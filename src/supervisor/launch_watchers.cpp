#include "supervisor/launch_watchers.h"

#include <memory>
#include <string>

#include "platform/resources.h"

namespace garrowin {

// Without its prober the child runs unwatched, as before probes existed.
void ProbeWatch::launchStarted(const LaunchStart& start) {
  probe_.begin(start.launch, start.pid);
  if (!start.watched) return;
  WebProbe& probe = probe_;
  const Launch launch = start.launch;
  if (const Status probing = tasks_.spawn([&probe, launch] { probe.run(launch); }); !probing.ok()) {
    probe_.end(launch);
    log_.appendLog("ERROR: Failed to start a background task: " + probing.message());
  }
}

// The group's figures are worth a thread but not the launch: without one
// the child runs on unsampled.
void SamplerWatch::launchStarted(const LaunchStart& start) {
  monitor_.beginLaunch(start.launch);
  if (!start.watched) {
    monitor_.abandonLaunch(start.launch);
    return;
  }
  const std::shared_ptr<platform::Process> child = start.process;
  const Launch launch = start.launch;
  ResourceMonitor& monitor = monitor_;
  const Status started = tasks_.spawn([&monitor, child, launch] {
    monitor.run(launch, [&child](platform::GroupUsage& usage) {
      // Read before the sample: a group found empty after the leader's reap
      // stays empty, since nothing can join a group that has no member.
      const bool reaped = child->reaped();
      if (!platform::sampleGroup(*child, usage).ok()) return ResourceMonitor::Reading::Failed;
      return reaped && usage.processes == 0 ? ResourceMonitor::Reading::Gone : ResourceMonitor::Reading::Live;
    });
  });
  if (!started.ok()) monitor_.abandonLaunch(launch);
}

void HistoryWatch::launchEnded(const LaunchEnd& end) {
  if (history_.launchEnded(end.launch, end.failed, end.byOperator) && !end.abandoned)
    logEvent(log_, events_, "Server failed with a configuration changed since it last ran well",
             SupervisionEvent::Kind::ConfigFailed, end.status, end.pid, end.exit);
}

void PolicyWatch::launchEnded(const LaunchEnd& end) {
  if (end.abandoned) return;
  const std::optional<RestartPolicy::Restart> restart =
      policy_.childEnded(end.launch, {end.exit, end.at}, end.restartable);
  if (!restart) return;
  logEvent(log_, events_,
           "Restarting automatically in " + std::to_string(restart->delay.count() / 1000) + " s (attempt " +
               std::to_string(restart->attempt) + ")",
           SupervisionEvent::Kind::Restarting, end.status, end.pid, end.exit, end.afterHang);
}

}  // namespace garrowin
