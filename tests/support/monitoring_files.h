// The shipped Prometheus rules and Grafana dashboard (monitoring/), read as
// their tools read them: every PromQL expression each holds, and the series
// names an expression selects.
#pragma once
#include <set>
#include <string>
#include <vector>

namespace testing_support {

inline std::string rulesPath() { return std::string(SOURCE_DIR) + "/monitoring/garrowin.rules.yml"; }
inline std::string dashboardPath() { return std::string(SOURCE_DIR) + "/monitoring/garrowin-dashboard.json"; }

struct Query {
  std::string where;  // "alert GarrowinServerDown", "panel Log intake", ...
  std::string expr;
};

struct Rule {
  std::string record, alert, expr, forDuration, severity, summary, description;
};
std::vector<Rule> shippedRules();

// Each rule's expression, each panel target's and each template variable's
// (label_values(X, label) given as X).
std::vector<Query> ruleQueries();
std::vector<Query> dashboardQueries();

// The series names an expression selects: identifiers that are not
// functions, keywords, label names, strings, durations or Grafana variables.
std::set<std::string> seriesNames(const std::string& promql);

}  // namespace testing_support
