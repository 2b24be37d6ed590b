// The /metrics reply as a Prometheus scraper reads it: every family with its
// help and type, the status as one of five, absent figures left out, and the
// manager's own process figures following what the process really does.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <vector>

#include "api/metrics.h"
#include "support/live_server.h"
#include "support/prometheus_parse.h"

using namespace testing_support;
using garrowin::ServiceStatus;
using garrowin::api::GroupUsage;
using garrowin::api::MetricsInput;

namespace {

// Every family, by the name the parser gives it, and its type.
const std::map<std::string, std::string> kFamilies = {
    {"garrowin_child_up", "gauge"},
    {"garrowin_child_status", "gauge"},
    {"garrowin_child_restarts", "counter"},
    {"garrowin_keep_running", "gauge"},
    {"garrowin_child_start_time_seconds", "gauge"},
    {"garrowin_child_cpu_seconds", "counter"},
    {"garrowin_child_resident_memory_bytes", "gauge"},
    {"garrowin_child_processes", "gauge"},
    {"garrowin_child_web_ui_up", "gauge"},
    {"garrowin_log_lines", "counter"},
    {"garrowin_log_file_dropped_lines", "counter"},
    {"garrowin_event_commands", "counter"},
    {"garrowin_config_history_write_failures", "counter"},
    {"garrowin_build_info", "gauge"},
    {"garrowin_manager_info", "gauge"},
    {"garrowin_manager_reloads", "counter"},
    {"process_cpu_seconds", "counter"},
    {"process_resident_memory_bytes", "gauge"},
    {"process_open_fds", "gauge"},
    {"process_start_time_seconds", "gauge"},
};

// Each reply is checked against all five names, so a wrong status left at 1 beside the right one
// fails just as a missing right one does.
const char* const kStatusNames[] = {"stopped", "starting", "running", "stopping", "error"};

TEST(Metrics, EveryFamilyParsesWithItsHelpAndTypeAndOnlyTheKnownFigures) {
  MetricsInput before;  // a manager that has launched nothing yet
  before.version = "1.0.0";

  MetricsInput running;
  running.status = ServiceStatus::Running;
  running.restarts = 3;
  running.keepRunning = true;
  running.lastLaunch = 1'766'000'000;
  running.resources = GroupUsage{12.5, 64ull << 20, 3};
  running.webUiUp = true;
  running.logLines = 1234;
  running.logFileDropped = 56;
  running.eventCommands = {7, 2, 1, 5};
  running.reloads = {4, 2, 9};
  running.version = "2.1.0-rc1";
  running.self = {0.75, 5ull << 20, 17, 1'765'999'000.5};

  MetricsInput failed = running;
  failed.status = ServiceStatus::Error;
  failed.webUiUp = false;
  failed.resources.reset();
  // A version text that needs escaping in a label still reads back whole.
  failed.version = "odd \"v\\1\"\nline";

  struct Case { const char* name; const MetricsInput& in; const char* status; };
  const Case cases[] = {{"before a launch", before, "stopped"},
                        {"running", running, "running"},
                        {"failed", failed, "error"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ParsedMetrics m = parseMetrics(garrowin::api::renderMetrics(c.in));
    ASSERT_TRUE(m.ok) << m.error;
    for (const auto& [family, type] : kFamilies) {
      EXPECT_EQ(m.types.count(family) ? m.types.at(family) : "missing", type) << family;
      EXPECT_FALSE(m.help.count(family) == 0 || m.help.at(family).empty()) << family << " has no help";
    }
    EXPECT_EQ(m.types.size(), kFamilies.size());
    for (const char* s : kStatusNames)
      EXPECT_EQ(m.at(std::string("garrowin_child_status{status=") + s + "}"), std::strcmp(s, c.status) == 0 ? 1 : 0)
          << s;
    EXPECT_EQ(m.at("garrowin_child_up"), std::strcmp(c.status, "running") == 0 ? 1 : 0);
    EXPECT_EQ(m.at("garrowin_child_restarts_total"), static_cast<double>(c.in.restarts));
    EXPECT_EQ(m.at("garrowin_keep_running"), c.in.keepRunning ? 1 : 0);
    EXPECT_EQ(m.at("garrowin_log_lines_total"), static_cast<double>(c.in.logLines));
    // Always there: 0 without a log file, so an alert on its rate needs no absent().
    EXPECT_EQ(m.at("garrowin_log_file_dropped_lines_total"), static_cast<double>(c.in.logFileDropped));
    // Every result has its sample, 0 included (no --on-event, or none yet).
    const garrowin::EventHub::Counts& commands = c.in.eventCommands;
    EXPECT_EQ(m.at("garrowin_event_commands_total{result=ok}"), static_cast<double>(commands.ok));
    EXPECT_EQ(m.at("garrowin_event_commands_total{result=failed}"), static_cast<double>(commands.failed));
    EXPECT_EQ(m.at("garrowin_event_commands_total{result=timed_out}"), static_cast<double>(commands.timedOut));
    EXPECT_EQ(m.at("garrowin_event_commands_total{result=dropped}"), static_cast<double>(commands.dropped));
    EXPECT_EQ(m.at("garrowin_build_info{version=" + c.in.version + "}"), 1);
    EXPECT_EQ(m.at("garrowin_manager_info{version=" + c.in.version + "}"), 1);
    // Every outcome has its sample, 0 included.
    EXPECT_EQ(m.at("garrowin_manager_reloads_total{result=switched}"), static_cast<double>(c.in.reloads.switched));
    EXPECT_EQ(m.at("garrowin_manager_reloads_total{result=kept}"), static_cast<double>(c.in.reloads.kept));
    EXPECT_EQ(m.at("garrowin_manager_reloads_total{result=refused}"), static_cast<double>(c.in.reloads.refused));

    using Figure = std::optional<double>;
    auto expectFigure = [&m](const std::string& name, Figure value) {
      EXPECT_EQ(m.has(name) ? Figure(m.at(name)) : std::nullopt, value) << name;
    };
    auto of = [](const auto& v) { return v ? Figure(static_cast<double>(*v)) : std::nullopt; };
    const auto& r = c.in.resources;
    expectFigure("garrowin_child_start_time_seconds", of(c.in.lastLaunch));
    expectFigure("garrowin_child_cpu_seconds_total", r ? Figure(r->cpuSeconds) : std::nullopt);
    expectFigure("garrowin_child_resident_memory_bytes", r ? Figure(static_cast<double>(r->residentBytes)) : std::nullopt);
    expectFigure("garrowin_child_processes", r ? Figure(static_cast<double>(r->processes)) : std::nullopt);
    expectFigure("garrowin_child_web_ui_up", c.in.webUiUp ? Figure(*c.in.webUiUp ? 1 : 0) : std::nullopt);
    expectFigure("process_cpu_seconds_total", of(c.in.self.cpuSeconds));
    expectFigure("process_resident_memory_bytes", of(c.in.self.residentBytes));
    expectFigure("process_open_fds", of(c.in.self.openDescriptors));
    expectFigure("process_start_time_seconds", of(c.in.self.startTime));
  }
}

// Burns CPU time on this thread for about `seconds` of it.
void burn(double seconds) {
  // std::clock() counts processor time of the process, not time on the wall, so on a busy machine
  // the loop runs longer instead of burning less.
  const std::clock_t until = std::clock() + static_cast<std::clock_t>(seconds * CLOCKS_PER_SEC);
  // Being volatile, each step is a real load and store that the compiler may not fold away.
  volatile unsigned long x = 0;
  while (std::clock() < until) x = x + 1;
}

// Scrapes twice around a known amount of work and compares the differences, since the absolute
// figures depend on what the server and the test program did before.
TEST(Metrics, TheEndpointShowsTheRecordAndTheProcessAsTheyChange) {
  LiveServer live;
  // The checks in here are EXPECTs because an ASSERT returns without a value, which a lambda that
  // returns the parsed reply cannot do.
  auto scrape = [&] {
    const HttpReply r = live.get("/metrics");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
    ParsedMetrics m = parseMetrics(r.body);
    EXPECT_TRUE(m.ok) << m.error << r.body;
    return m;
  };
  const ParsedMetrics first = scrape();
  // The log version is read after the scrape, so the two agree only if nothing is logged in
  // between.
  EXPECT_EQ(first.at("garrowin_log_lines_total"), static_cast<double>(live.gui->logVersion()));
  EXPECT_EQ(first.at("garrowin_build_info{version=" GARROWIN_VERSION "}"), 1);
  const double now = static_cast<double>(std::time(nullptr));
  // std::time drops the fraction of a second, so a process started at 100.7 could look later than
  // a `now` of 100; the extra second allows for that.
  EXPECT_LE(first.at("process_start_time_seconds"), now + 1);
  EXPECT_GT(first.at("process_start_time_seconds"), now - 600);

  for (int i = 0; i < 3; ++i) live.gui->appendLog("line " + std::to_string(i));
  std::vector<int> extra;
  // These must stay open until the second scrape has been taken, or the difference of 20 would not
  // show.
  for (int i = 0; i < 20; ++i) extra.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  constexpr std::size_t kBlock = 64u << 20;
  std::unique_ptr<char[]> block(new char[kBlock]);
  std::memset(block.get(), 1, kBlock);  // touched, so resident
  burn(0.3);

  const ParsedMetrics second = scrape();
  EXPECT_EQ(second.at("garrowin_log_lines_total") - first.at("garrowin_log_lines_total"), 3);
  // Other threads of the test may open or close a few descriptors meanwhile.
  EXPECT_NEAR(second.at("process_open_fds") - first.at("process_open_fds"), 20, 3);
  // 64 MiB were touched and 60 are asked for, which leaves 4 MiB for memory given back between the
  // scrapes.
  EXPECT_GE(second.at("process_resident_memory_bytes") - first.at("process_resident_memory_bytes"), 60 << 20);
  // Asks for a little less than the 0.3 seconds burnt, to allow for coarse accounting of CPU time.
  EXPECT_GE(second.at("process_cpu_seconds_total") - first.at("process_cpu_seconds_total"), 0.25);
  // Must be the very same number both times: a start time worked out anew from the current clock
  // could drift between scrapes.
  EXPECT_EQ(second.at("process_start_time_seconds"), first.at("process_start_time_seconds"));
  for (int fd : extra) ::close(fd);
  // Reading a byte after the second scrape keeps the block in use until then, so the compiler
  // cannot drop the allocation or the memset as having no effect.
  volatile char keep = block[kBlock - 1];
  (void)keep;

  const HttpReply post = live.post("/metrics");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.header("allow"), "GET, HEAD");
  // HEAD must be answered with the status of a GET but with no body.
  const HttpReply head = sendRaw(live.port, "HEAD /metrics HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(live.port) +
                                                "\r\nConnection: close\r\n\r\n",
                                 true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
}

}  // namespace
