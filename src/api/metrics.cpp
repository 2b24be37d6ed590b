/*
 * Serves the manager's and its child's figures in the Prometheus text format. A request passes the
 * method check, then gatherMetrics copies the current values out of the record, supervisor,
 * history and event hub into one MetricsInput, and renderMetrics turns that into text without
 * asking any source again. A value that is not known stays an empty optional on this path and ends
 * as a family without a sample, so a scraper can tell "unknown" from 0.
 */
#include "api/metrics.h"

#include <charconv>
#include <initializer_list>
#include <system_error>

#include "manager/gui.h"
#include "supervisor/supervisor.h"

namespace garrowin::api {
namespace {

// Shortest text that reads back as the same double.
std::string number(double v) {
  char buf[32];
  // to_chars ignores the locale, so the decimal point stays a point, and it writes no terminating
  // zero: the string must be built from the range up to `end`.
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return ec == std::errc() ? std::string(buf, end) : std::string("NaN");
}
// The integer overloads keep large counts exact instead of passing them through a double. A plain
// int matches none of the three overloads best and would not compile, hence the casts to a 64-bit
// type further down.
std::string number(std::uint64_t v) { return std::to_string(v); }
std::string number(std::int64_t v) { return std::to_string(v); }

// A label value: backslash, double quote and line feed escaped.
std::string labelValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  // One pass over the input, so a backslash added by an escape is not escaped again: the three
  // characters a"b become the four characters a\"b.
  for (char c : v) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

// Collects the reply in one string. The order is the caller's duty: family() first, then the
// samples of that name, since the format wants a family's lines together under its HELP and TYPE.
class Writer {
 public:
  Writer& family(std::string_view name, std::string_view type, std::string_view help) {
    out_.append("# HELP ").append(name).append(" ").append(help).append("\n");
    out_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
    return *this;
  }
  // `labels` goes between the braces as it is, so the caller supplies the quotes and escapes. A
  // count of 3 with the label result="ok" gives name{result="ok"} 3; without labels the braces are
  // left out too.
  template <typename T>
  Writer& sample(std::string_view name, const T& value, std::string_view labels = {}) {
    out_.append(name);
    if (!labels.empty()) out_.append("{").append(labels).append("}");
    out_.append(" ").append(number(value)).append("\n");
    return *this;
  }
  // An empty optional writes no line at all. T is deduced from the optional itself, so callers
  // must pass a real std::optional, not a bare value or nullopt.
  template <typename T>
  Writer& sampleIf(std::string_view name, const std::optional<T>& value) {
    if (value) sample(name, *value);
    return *this;
  }
  // Moves the text out, so it is the last call on a writer.
  std::string finish() { return std::move(out_); }

 private:
  std::string out_;
};

// A status missing from this list would get no line, and the others would all read 0 while it is
// current.
constexpr ServiceStatus kStatuses[] = {ServiceStatus::Stopped, ServiceStatus::Starting, ServiceStatus::Running,
                                       ServiceStatus::Stopping, ServiceStatus::Error};

std::uint64_t flag(bool on) { return on ? 1 : 0; }

}  // namespace

std::string renderMetrics(const MetricsInput& in) {
  Writer w;
  w.family("garrowin_child_up", "gauge", "1 while the protection server is running, else 0.")
      .sample("garrowin_child_up", flag(in.status == ServiceStatus::Running));
  w.family("garrowin_child_status", "gauge", "1 for the protection server's current status, 0 for the others.");
  // One line per status on each scrape: while the server runs, Running reads 1 and the other four
  // 0, so a series drops to 0 on a change instead of vanishing.
  for (ServiceStatus s : kStatuses)
    w.sample("garrowin_child_status", flag(in.status == s), std::string("status=\"") + statusText(s) + "\"");
  w.family("garrowin_child_restarts_total", "counter", "Automatic restarts since the manager started.")
      .sample("garrowin_child_restarts_total", in.restarts);
  // Whether the operator wants the server running: an alert on a server
  // that is down while it should be needs it beside garrowin_child_up.
  w.family("garrowin_keep_running", "gauge", "1 while the keep-running switch is on, else 0.")
      .sample("garrowin_keep_running", flag(in.keepRunning));
  // Without a launch time there is no sample; a 0 would read as a launch in 1970.
  w.family("garrowin_child_start_time_seconds", "gauge", "Unix time of the protection server's last launch.")
      .sampleIf("garrowin_child_start_time_seconds", in.lastLaunch);
  // The three group figures share this one optional, so they appear and disappear together.
  const auto& r = in.resources;
  w.family("garrowin_child_cpu_seconds_total", "counter", "CPU seconds of the current launch's process group.")
      .sampleIf("garrowin_child_cpu_seconds_total", r ? std::optional<double>(r->cpuSeconds) : std::nullopt);
  w.family("garrowin_child_resident_memory_bytes", "gauge", "Resident memory of the protection server's group.")
      .sampleIf("garrowin_child_resident_memory_bytes",
                r ? std::optional<std::uint64_t>(r->residentBytes) : std::nullopt);
  w.family("garrowin_child_processes", "gauge", "Processes in the protection server's group.")
      .sampleIf("garrowin_child_processes", r ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(r->processes)) : std::nullopt);
  w.family("garrowin_child_web_ui_up", "gauge", "1 while the protection server's web interface answers, else 0.")
      .sampleIf("garrowin_child_web_ui_up",
                in.webUiUp ? std::optional<std::uint64_t>(flag(*in.webUiUp)) : std::nullopt);
  w.family("garrowin_log_lines_total", "counter", "Lines appended to the log since the manager started.")
      .sample("garrowin_log_lines_total", in.logLines);
  w.family("garrowin_log_file_dropped_lines_total", "counter",
           "Log lines the log file did not get (its writer behind, or the write failed).")
      .sample("garrowin_log_file_dropped_lines_total", in.logFileDropped);
  w.family("garrowin_config_history_write_failures_total", "counter",
           "Writes of the configuration history's files that failed (the save itself went through).")
      .sample("garrowin_config_history_write_failures_total", in.historyWriteFailures);
  w.family("garrowin_event_commands_total", "counter",
           "Supervision events handed to the event command, by what became of them.");
  // The outcomes are labels of one family, so a query can sum them; each is written even at 0.
  const EventHub::Counts& commands = in.eventCommands;
  w.sample("garrowin_event_commands_total", commands.ok, "result=\"ok\"")
      .sample("garrowin_event_commands_total", commands.failed, "result=\"failed\"")
      .sample("garrowin_event_commands_total", commands.timedOut, "result=\"timed_out\"")
      .sample("garrowin_event_commands_total", commands.dropped, "result=\"dropped\"");
  // The information sits in the label and the 1 is only a carrier. The version is outside text
  // here, so it goes through labelValue.
  w.family("garrowin_build_info", "gauge", "The manager's version; always 1.")
      .sample("garrowin_build_info", std::uint64_t{1}, "version=\"" + labelValue(in.version) + "\"");
  w.family("garrowin_manager_info", "gauge", "The version of the manager's image that serves; always 1.")
      .sample("garrowin_manager_info", std::uint64_t{1}, "version=\"" + labelValue(in.version) + "\"");
  w.family("garrowin_manager_reloads_total", "counter",
           "Requests to switch the manager to its installed binary, by outcome, across its images.");
  w.sample("garrowin_manager_reloads_total", in.reloads.switched, "result=\"switched\"")
      .sample("garrowin_manager_reloads_total", in.reloads.kept, "result=\"kept\"")
      .sample("garrowin_manager_reloads_total", in.reloads.refused, "result=\"refused\"");
  // The manager's own process, named and explained as the client libraries do.
  w.family("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.")
      .sampleIf("process_cpu_seconds_total", in.self.cpuSeconds);
  w.family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.")
      .sampleIf("process_resident_memory_bytes", in.self.residentBytes);
  w.family("process_open_fds", "gauge", "Number of open file descriptors.")
      .sampleIf("process_open_fds", in.self.openDescriptors);
  w.family("process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.")
      .sampleIf("process_start_time_seconds", in.self.startTime);
  return w.finish();
}

// The sources are read one after another with no lock held across them, so the values can be
// moments apart: a status of Running may stand beside a group that has just ended.
MetricsInput gatherMetrics(const MetricsSources& from) {
  const GUI& gui = from.record;
  Supervisor& supervisor = from.supervisor;
  MetricsInput in;
  in.status = gui.getStatus();
  // One snapshot feeds the restarts, the switch and the launch time, rather than three separate
  // reads.
  const RestartPolicy::Snapshot policy = supervisor.restartPolicy().snapshot();
  in.restarts = static_cast<std::uint64_t>(policy.restarts);
  in.keepRunning = policy.keepRunning;
  in.lastLaunch = policy.startedAt;
  in.logLines = gui.logVersion();
  in.logFileDropped = gui.logFileDroppedLines();
  in.historyWriteFailures = from.history.writeFailures();
  in.eventCommands = from.events.counts();
  in.version = std::string(from.version);
  // The reload source may be unset; the counts then keep their initial values.
  if (from.reloads) in.reloads = from.reloads();
  in.self = platform::ownProcessFigures();
  // The group's figures while it is sampled; after its end they describe
  // no group any more, and are left out.
  const ResourceHistory group = supervisor.resources();
  // Both checks are needed: the history keeps its samples after the group's end, and back() on an
  // empty list is undefined.
  if (group.sampling && !group.samples.empty()) {
    const ResourceSample& now = group.samples.back();
    in.resources = GroupUsage{now.cpuSeconds, now.memoryBytes, now.processes};
  }
  const WebUiState web = supervisor.webUi();
  // Three states fold into an optional bool: Unknown leaves it empty, Answering gives true, any
  // other answer false.
  if (web.answer != WebUiState::Answer::Unknown) in.webUiUp = web.answer == WebUiState::Answer::Answering;
  return in;
}

void handleMetrics(const MetricsSources& from, const http::Request& req, http::Response& res) {
  // HEAD takes the same path as GET, rendering included; other methods are turned away before any
  // source is read.
  if (req.method != "GET" && req.method != "HEAD") {
    http::writeError(res, 405, "Method not allowed");
    // HTTP requires a 405 reply to name the methods that are allowed.
    res.set("Allow", "GET, HEAD");
    return;
  }
  res.status = 200;
  res.set("Content-Type", std::string(kMetricsContentType));
  res.body = renderMetrics(gatherMetrics(from));
}

}  // namespace garrowin::api
