// GET /metrics: the manager's and the protection server's figures in the
// Prometheus text format (version 0.0.4), for a scraper on this machine.
// The figures are gathered afresh at every request from their owners (the
// record, the supervisor, the system); nothing here keeps state, and nothing
// waits for a start or stop procedure.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "http/message.h"
#include "manager/event_hub.h"
#include "manager/status_record.h"
#include "platform/own_process.h"
#include "platform/resources.h"

namespace garrowin {
struct GUI;
class ConfigHistory;
class Supervisor;
}  // namespace garrowin

namespace garrowin::api {

inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// What the current launch's process group uses, as the sampler reads it.
using GroupUsage = platform::GroupUsage;

// What became of the requests to switch the manager's image, since its first start.
struct ReloadTotals {
  std::uint64_t switched = 0, kept = 0, refused = 0;
};

// Everything one scrape shows. An absent figure is left out of the reply
// (its family keeps its HELP and TYPE lines).
struct MetricsInput {
  ServiceStatus status = ServiceStatus::Stopped;
  std::uint64_t restarts = 0;                // automatic restarts since the manager started
  bool keepRunning = false;                  // the keep-running switch
  std::optional<std::int64_t> lastLaunch;    // Unix time of the last launch
  std::optional<GroupUsage> resources;       // absent while nothing is measured
  std::optional<bool> webUiUp;               // absent while unknown
  std::uint64_t logLines = 0;                // lines appended since the manager started
  std::uint64_t logFileDropped = 0;          // lines the log file did not get (0 without one)
  std::uint64_t historyWriteFailures = 0;    // writes of the history's files that failed
  EventHub::Counts eventCommands;            // what became of the events handed to the event command
  std::string version;                       // the manager's own
  ReloadTotals reloads;
  platform::OwnProcessFigures self;          // the manager's process
};

// The reply's body: every family with "# HELP" and "# TYPE", in a fixed order.
std::string renderMetrics(const MetricsInput& in);

// Where a scrape's figures come from; each outlives the route.
struct MetricsSources {
  const GUI& record;  // the status and the log's counts
  Supervisor& supervisor;
  const ConfigHistory& history;
  const EventHub& events;
  std::string_view version;  // the manager's own
  std::function<ReloadTotals()> reloads{};  // empty: none
};

// The figures as they are now.
MetricsInput gatherMetrics(const MetricsSources& from);

// GET and HEAD: 200 with the figures; any other method 405.
void handleMetrics(const MetricsSources& from, const http::Request& req, http::Response& res);

}  // namespace garrowin::api
