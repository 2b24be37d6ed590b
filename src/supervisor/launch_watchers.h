// The watchers of a launch, each a subscriber of the supervisor's launch
// events (launch_events.h) that hands the start and the end to one part:
// the web probe and the resource sampler (each started on a task of its
// own for a watched launch), the configuration history and the
// keep-running policy. The lines a watcher's part asks for (a configuration
// that broke the server, an automatic restart, a task that could not be
// started) are logged here, with their supervision events. What each is
// given must outlive it.
#pragma once
#include "manager/config_history.h"
#include "manager/log_sink.h"
#include "manager/supervision_event.h"
#include "manager/tasks.h"
#include "supervisor/launch_events.h"
#include "supervisor/resource_monitor.h"
#include "supervisor/restart_policy.h"
#include "supervisor/web_probe.h"

namespace garrowin {

class ProbeWatch final : public LaunchSubscriber {
 public:
  ProbeWatch(WebProbe& probe, TaskGroup& tasks, LogSink& log) : probe_(probe), tasks_(tasks), log_(log) {}
  void launchStarted(const LaunchStart& start) override;
  void launchStopping(const Launch& launch) override { probe_.end(launch); }
  void launchEnded(const LaunchEnd& end) override { probe_.end(end.launch); }

 private:
  WebProbe& probe_;
  TaskGroup& tasks_;
  LogSink& log_;
};

class SamplerWatch final : public LaunchSubscriber {
 public:
  SamplerWatch(ResourceMonitor& monitor, TaskGroup& tasks) : monitor_(monitor), tasks_(tasks) {}
  void launchStarted(const LaunchStart& start) override;
  // The end itself changes nothing: the group may outlive it.
  void launchEnded(const LaunchEnd&) override {}
  // The last sample at once, so that no reader sees a group after the
  // status that says it is gone.
  void launchGroupGone(const Launch& launch) override { monitor_.endLaunch(launch); }

 private:
  ResourceMonitor& monitor_;
  TaskGroup& tasks_;
};

class HistoryWatch final : public LaunchSubscriber {
 public:
  HistoryWatch(ConfigHistory& history, LogSink& log, EventSink* events)
      : history_(history), log_(log), events_(events) {}
  void launchStarted(const LaunchStart& start) override {
    if (start.config) history_.launched(start.launch, *start.config);
  }
  void launchEnded(const LaunchEnd& end) override;

 private:
  ConfigHistory& history_;
  LogSink& log_;
  EventSink* const events_;
};

class PolicyWatch final : public LaunchSubscriber {
 public:
  PolicyWatch(RestartPolicy& policy, LogSink& log, EventSink* events) : policy_(policy), log_(log), events_(events) {}
  // The launch was numbered and stamped by RestartPolicy::noteLaunch.
  void launchStarted(const LaunchStart&) override {}
  void launchEnded(const LaunchEnd& end) override;

 private:
  RestartPolicy& policy_;
  LogSink& log_;
  EventSink* const events_;
};

}  // namespace garrowin
