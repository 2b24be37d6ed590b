// The real binary's /metrics as a scraper sees it, read by the Prometheus
// client's own parser: before the server's first start, while it runs,
// after its stop, and once keep running has restarted a failed server.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>

#include "support/child_support.h"
#include "support/manager_process.h"
#include "support/prometheus_parse.h"
#include "support/test_support.h"

using namespace testing_support;

namespace {

ParsedMetrics scrape() {
  const HttpReply r = request(9090, "GET", "/metrics");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  ParsedMetrics m = parseMetrics(r.body);
  EXPECT_TRUE(m.ok) << m.error << r.body;
  return m;
}

std::size_t logLineCount() {
  const std::string body = request(9090, "GET", "/api/logs").body;
  std::size_t n = 0;
  for (std::size_t at = body.find("\"["); at != std::string::npos; at = body.find("\"[", at + 1)) ++n;
  return n;
}

double now() { return static_cast<double>(std::time(nullptr)); }

// Waits on the cheap JSON replies; the parser reads the scrapes that follow.
bool waitForReply(const char* target, const std::string& part) {
  return waitFor([&] { return request(9090, "GET", target).body.find(part) != std::string::npos; });
}

TEST(MetricsEndToEnd, AScrapeBeforeAStartWhileRunningAfterAStopAndAfterARestart) {
  TempDir dir;
  ManagerProcess process(dir.path(), dir.file("no-bin"));
  ASSERT_EQ(::symlink(scriptedChild().c_str(), dir.file("garrowin").c_str()), 0);
  writeFile(dir.file("config.yaml"), script({"pidfile " + dir.file("child.pid"), "out hello", "wait"}));
  const double launched = now();
  ASSERT_TRUE(process.start());
  ASSERT_TRUE(process.waitForPort()) << process.err();

  ParsedMetrics m = scrape();
  ASSERT_TRUE(m.ok);
  EXPECT_EQ(m.at("garrowin_child_up"), 0);
  EXPECT_EQ(m.at("garrowin_child_status{status=stopped}"), 1);
  EXPECT_FALSE(m.has("garrowin_child_start_time_seconds"));
  EXPECT_EQ(m.at("garrowin_child_restarts_total"), 0);
  EXPECT_EQ(m.at("garrowin_keep_running"), 0);
  EXPECT_EQ(m.at("garrowin_build_info{version=" GARROWIN_VERSION "}"), 1);
  // The manager's own process: started when the test started it.
  EXPECT_GE(m.at("process_start_time_seconds"), launched - 1);
  EXPECT_LE(m.at("process_start_time_seconds"), now() + 1);
  EXPECT_GT(m.at("process_open_fds"), 2);
  EXPECT_GT(m.at("process_resident_memory_bytes"), 1 << 20);
  EXPECT_GE(m.at("process_cpu_seconds_total"), 0);

  const double before = now();
  ASSERT_EQ(request(9090, "POST", "/api/start").status, 200);
  const int pid = waitPidFile(dir.file("child.pid"));
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(waitForReply("/api/status", "\"status\":\"running\""));
  ASSERT_TRUE(waitForReply("/api/logs", "hello"));  // the last line this launch writes
  m = scrape();
  EXPECT_EQ(m.at("garrowin_child_status{status=running}"), 1);
  EXPECT_EQ(m.at("garrowin_child_status{status=stopped}"), 0);
  const double started = m.at("garrowin_child_start_time_seconds");
  EXPECT_GE(started, before - 1);
  EXPECT_LE(started, now() + 1);
  EXPECT_EQ(m.at("garrowin_log_lines_total"), static_cast<double>(logLineCount()));
  // The group's figures come with its first sample.
  ASSERT_TRUE(waitForReply("/api/resources", "\"sampling\":true,\"launch\":1,\"interval_seconds\":1,\"capacity\":600,\"current\":{"));
  m = scrape();
  EXPECT_EQ(m.at("garrowin_child_processes"), 1);
  EXPECT_GE(m.at("garrowin_child_cpu_seconds_total"), 0);
  // The kernel's resident count of a process that has just started can
  // still read 0; a later sample has it.
  EXPECT_TRUE(waitFor([&] {
    m = scrape();
    return m.has("garrowin_child_resident_memory_bytes") && m.at("garrowin_child_resident_memory_bytes") > 0;
  }));

  ASSERT_EQ(request(9090, "POST", "/api/stop").status, 200);
  ASSERT_TRUE(waitForReply("/api/status", "\"status\":\"stopped\""));
  EXPECT_TRUE(waitFor([&] { return processGone(pid); }));
  m = scrape();
  EXPECT_EQ(m.at("garrowin_child_up"), 0);
  EXPECT_EQ(m.at("garrowin_child_start_time_seconds"), started) << "the last launch is still shown";
  EXPECT_EQ(m.at("garrowin_child_restarts_total"), 0) << "an operator's start is no restart";
  EXPECT_FALSE(m.has("garrowin_child_processes")) << "no group is sampled after the stop";

  // A server that fails with keep running on is restarted: the counter shows it.
  writeFile(dir.file("config.yaml"), script({"exit 3"}));
  ASSERT_EQ(request(9090, "POST", "/api/supervision", "{\"keep_running\":true}").status, 200);
  ASSERT_EQ(request(9090, "POST", "/api/start").status, 200);
  EXPECT_TRUE(waitForReply("/api/supervision", "\"restarts\":1"));
  EXPECT_EQ(scrape().at("garrowin_keep_running"), 1);
  ASSERT_EQ(request(9090, "POST", "/api/supervision", "{\"keep_running\":false}").status, 200);
  m = scrape();
  EXPECT_GE(m.at("garrowin_child_restarts_total"), 1);

  process.signal(SIGTERM);
  EXPECT_EQ(process.wait(), 0);
}

}  // namespace
