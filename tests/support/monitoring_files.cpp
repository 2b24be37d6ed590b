/*
 * Flattens the YAML rules and the JSON dashboard into lists of expressions, each labelled with its
 * origin. ruleQueries() builds on shippedRules(), and nothing is cached, so each call reads its
 * file afresh. seriesNames() needs no file: it scans one expression from left to right, using
 * skipString() and skipGroup() to jump over stretches that cannot hold a series name.
 */
#include "support/monitoring_files.h"

#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include <cctype>

#include "support/test_support.h"

namespace testing_support {
namespace {

// An absent key gives a node that tests false, so an optional field becomes an empty string
// instead of a conversion error.
std::string text(const YAML::Node& node) { return node ? node.as<std::string>() : std::string(); }
std::string text(const YAML::Node& node, const char* map, const char* key) {
  return node[map] ? text(node[map][key]) : std::string();
}

// The colon belongs to names such as "job:errors:rate5m". The cast matters because isalnum() is
// undefined for negative char values.
bool nameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':'; }

bool quote(char c) { return c == '"' || c == '\'' || c == '`'; }

// From the quote at `i` to just past its closing one (raw strings in
// backquotes have no escapes).
std::size_t skipString(const std::string& s, std::size_t i) {
  // An unclosed string returns an index past s.size(), so callers must compare with < and never
  // with !=.
  const char q = s[i];
  for (++i; i < s.size() && s[i] != q; ++i)
    if (s[i] == '\\' && q != '`') ++i;
  return i + 1;
}

// From `open` at `i` to just past its matching `close`, strings skipped.
std::size_t skipGroup(const std::string& s, std::size_t i, char open, char close) {
  // The opening character itself raises depth to 1, so "(a, (b))" counts 1, 2, 1, 0 and ends after
  // the last parenthesis. An unclosed group runs to the end of the text.
  int depth = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (quote(c)) {
      i = skipString(s, i);
      continue;
    }
    ++i;
    if (c == open) {
      ++depth;
    } else if (c == close && --depth == 0) {
      return i;
    }
  }
  return i;
}

}  // namespace

std::vector<Rule> shippedRules() {
  std::vector<Rule> rules;
  // The fields below are filled by position and are all strings: a swapped pair would still
  // compile, so keep Rule's declaration order.
  for (const YAML::Node& group : YAML::LoadFile(rulesPath())["groups"])
    for (const YAML::Node& r : group["rules"])
      rules.push_back({text(r["record"]), text(r["alert"]), text(r["expr"]), text(r["for"]),
                       text(r, "labels", "severity"), text(r, "annotations", "summary"),
                       text(r, "annotations", "description")});
  return rules;
}

std::vector<Query> ruleQueries() {
  std::vector<Query> out;
  for (const Rule& r : shippedRules())
    out.push_back({r.alert.empty() ? "record " + r.record : "alert " + r.alert, r.expr});
  return out;
}

std::vector<Query> dashboardQueries() {
  const nlohmann::json dash = nlohmann::json::parse(readFile(dashboardPath()));
  std::vector<Query> out;
  for (const auto& panel : dash.at("panels"))
    for (const auto& target : panel.value("targets", nlohmann::json::array()))
      out.push_back({"panel " + panel.at("title").get<std::string>(), target.at("expr").get<std::string>()});
  for (const auto& var : dash.at("templating").at("list")) {
    if (var.at("type") != "query") continue;
    std::string q = var.at("query").at("query").get<std::string>();
    const std::string prefix = "label_values(";
    // For "label_values(up, job)" the prefix is 13 long and the last comma is at 15, leaving "up".
    // The last comma is used because a selector may contain commas itself.
    if (q.rfind(prefix, 0) == 0) q = q.substr(prefix.size(), q.rfind(',') - prefix.size());
    out.push_back({"variable " + var.at("name").get<std::string>(), q});
  }
  return out;
}

std::set<std::string> seriesNames(const std::string& s) {
  // The aggregations too: "sum by (l) (x)" has its modifier before its parenthesis.
  static const std::set<std::string> kKeywords = {"and", "or", "unless", "bool", "offset", "inf", "nan", "sum",
                                                  "min", "max", "avg", "group", "stddev", "stdvar", "count",
                                                  "count_values", "bottomk", "topk", "quantile"};
  static const std::set<std::string> kLabelLists = {"by", "without", "on", "ignoring", "group_left", "group_right"};
  std::set<std::string> names;
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '{') {
      i = skipGroup(s, i, '{', '}');
    } else if (c == '[') {
      i = skipGroup(s, i, '[', ']');
    } else if (quote(c)) {
      i = skipString(s, i);  // outside braces: a function's argument
    } else if (c == '$' || std::isdigit(static_cast<unsigned char>(c))) {
      for (++i; i < s.size() && (nameChar(s[i]) || s[i] == '.'); ++i) {}
    } else if (nameChar(c)) {
      const std::size_t start = i;
      while (i < s.size() && nameChar(s[i])) ++i;
      const std::string word = s.substr(start, i - start);
      // Only looks ahead: i stays behind the word, so a function's arguments are scanned next. In
      // "sum by (job) (rate(x_total[5m]))" the list "(job)" is skipped, rate is a call, and only
      // x_total is kept.
      std::size_t next = i;
      while (next < s.size() && std::isspace(static_cast<unsigned char>(s[next]))) ++next;
      const bool call = next < s.size() && s[next] == '(';
      if (kLabelLists.count(word)) {
        if (call) i = skipGroup(s, next, '(', ')');
      } else if (!call && !kKeywords.count(word)) {
        names.insert(word);
      }
    } else {
      ++i;
    }
  }
  return names;
}

}  // namespace testing_support
