// The shipped rules and dashboard (monitoring/) against what /metrics
// serves: every query names only served series, the recorded ones or
// Prometheus' own "up"; every alert tells its severity and what to do; the
// dashboard shows what an operator of many servers looks for.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "api/metrics.h"
#include "support/monitoring_files.h"

using namespace testing_support;

namespace {

// The sample names of a scrape in which every figure is known.
std::set<std::string> servedNames() {
  garrowin::api::MetricsInput in;
  in.lastLaunch = 1;
  in.resources = garrowin::api::GroupUsage{1, 1, 1};
  in.webUiUp = true;
  in.self = {1, 1, 1, 1};
  std::istringstream text(garrowin::api::renderMetrics(in));
  std::set<std::string> names;
  for (std::string line; std::getline(text, line);)
    if (!line.empty() && line[0] != '#') names.insert(line.substr(0, line.find_first_of("{ ")));
  return names;
}

TEST(Monitoring, SeriesNamesAreReadFromPromQL) {
  const struct {
    const char* expr;
    std::set<std::string> names;
  } cases[] = {
      {"up{job=\"garrowin\"} == 0", {"up"}},
      {"clamp_max(a + ignoring(status) b{status=\"error\"}, 1)", {"a", "b"}},
      {"sum by (instance, result) (rate(x_total{l=~\"a|b\"}[$__rate_interval] offset 5m)) > bool 0.5e3",
       {"x_total"}},
      {"instance:x:rate5m > 0 and on(instance) group_left(version) y_info", {"instance:x:rate5m", "y_info"}},
      {"label_replace(z, \"dst\", \"$1\", \"src\", \"(.*)\") unless absent(w) or vector(1)", {"z", "w"}},
  };
  for (const auto& c : cases) EXPECT_EQ(seriesNames(c.expr), c.names) << c.expr;
}

TEST(Monitoring, EveryQueryNamesOnlySeriesThatAreServedOrRecorded) {
  std::set<std::string> known = servedNames();
  ASSERT_TRUE(known.count("garrowin_keep_running"));
  known.insert("up");  // the scrape's own, set by Prometheus
  std::set<std::string> recorded;
  for (const Rule& r : shippedRules())
    if (!r.record.empty()) recorded.insert(r.record);
  std::vector<Query> queries = ruleQueries();
  const std::vector<Query> panels = dashboardQueries();
  queries.insert(queries.end(), panels.begin(), panels.end());
  std::set<std::string> used;
  for (const Query& q : queries) {
    const std::set<std::string> names = seriesNames(q.expr);
    EXPECT_FALSE(names.empty()) << q.where << ": " << q.expr;
    for (const std::string& name : names) {
      EXPECT_TRUE(known.count(name) || recorded.count(name)) << q.where << " names " << name << ": " << q.expr;
      used.insert(name);
    }
  }
  // A series is recorded because an alert or a panel reads it.
  for (const std::string& name : recorded) EXPECT_TRUE(used.count(name)) << name << " is recorded for nothing";
  // The dashboard shows the status, restarts, the group's CPU and memory,
  // the log's intake and its drops.
  std::set<std::string> shown;
  for (const Query& q : panels)
    for (const std::string& name : seriesNames(q.expr)) shown.insert(name);
  for (const char* name : {"garrowin_child_up", "garrowin_child_status", "instance:garrowin_child_restarts:increase15m",
                           "garrowin_child_cpu_seconds_total", "garrowin_child_resident_memory_bytes",
                           "garrowin_log_lines_total", "instance:garrowin_log_file_dropped_lines:rate5m"})
    EXPECT_TRUE(shown.count(name)) << name << " is on no panel";
}

TEST(Monitoring, EveryAlertHasASeveritySummaryAndDescription) {
  std::set<std::string> alerts;
  for (const Rule& r : shippedRules()) {
    if (r.alert.empty()) continue;
    EXPECT_TRUE(alerts.insert(r.alert).second) << r.alert << " twice";
    EXPECT_TRUE(r.severity == "critical" || r.severity == "warning") << r.alert << ": " << r.severity;
    EXPECT_FALSE(r.summary.empty()) << r.alert;
    EXPECT_GT(r.description.size(), 100u) << r.alert << ": a description says what to do";
  }
  const std::set<std::string> expected = {"GarrowinServerDown",
                                          "GarrowinServerCrashLooping",
                                          "GarrowinWebInterfaceNotAnswering",
                                          "GarrowinManagerDown",
                                          "GarrowinManagerTargetMissing",
                                          "GarrowinLogFileDroppingLines",
                                          "GarrowinEventCommandFailing"};
  EXPECT_EQ(alerts, expected);
}

}  // namespace
