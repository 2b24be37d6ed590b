// A real Prometheus server (Debian's) scraping the real manager with the
// demo server, with the shipped rules: every rule evaluates and every
// dashboard query runs; the operator's stop through the API makes
// GarrowinServerDown pending, then firing, and a start resolves it; the
// manager's end makes GarrowinManagerDown fire. The rules are the shipped
// file with each `for:` made 3 s, so that the test takes seconds, not minutes.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>

#include "platform/process.h"
#include "support/manager_process.h"
#include "support/monitoring_files.h"
#include "support/test_support.h"

using namespace testing_support;
using nlohmann::json;

namespace {

std::string urlEncoded(const std::string& s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The shipped rules, every `for:` shortened to 3 s and nothing else changed.
std::string rulesForTheTest() {
  std::istringstream in(readFile(rulesPath()));
  std::string out;
  for (std::string line; std::getline(in, line);) {
    const std::size_t key = line.find_first_not_of(' ');
    if (key != std::string::npos && line.compare(key, 5, "for: ") == 0) line = line.substr(0, key) + "for: 3s";
    out += line + "\n";
  }
  return out;
}

// A chunked body (Go's server sends a large reply so) made whole.
std::string dechunked(const std::string& raw) {
  std::string out;
  for (std::size_t at = 0; at < raw.size();) {
    const std::size_t eol = raw.find("\r\n", at);
    if (eol == std::string::npos) break;
    const std::size_t size = std::stoul(raw.substr(at, eol - at), nullptr, 16);
    if (size == 0) break;
    out += raw.substr(eol + 2, size);
    at = eol + 2 + size + 2;
  }
  return out;
}

class Prometheus {
 public:
  Prometheus(const TempDir& dir, int managerPort) : port_(freePort()), log_(dir.file("prometheus.log")) {
    writeFile(dir.file("garrowin.rules.yml"), rulesForTheTest());
    writeFile(dir.file("prometheus.yml"),
              "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
              "rule_files: [\"" + dir.file("garrowin.rules.yml") + "\"]\n"
              "scrape_configs:\n  - job_name: garrowin\n    static_configs:\n"
              "      - targets: [\"127.0.0.1:" + std::to_string(managerPort) + "\"]\n");
    const std::string command = "exec prometheus --config.file=" + dir.file("prometheus.yml") +
                                " --storage.tsdb.path=" + dir.file("data") + " --web.listen-address=127.0.0.1:" +
                                std::to_string(port_) + " --log.level=warn 2>" + log_;
    auto r = garrowin::platform::spawnProcess("/bin/sh", {"-c", command});
    if (r.ok()) process_ = r.value();
  }
  ~Prometheus() {
    if (!process_) return;
    process_->interruptGroup();
    process_->reap();
  }
  bool ready() {
    return process_ && waitFor([&] { return request(port_, "GET", "/-/ready").status == 200; },
                               std::chrono::seconds(30));
  }
  // An object: the reply's data, or empty when the request failed.
  json get(const std::string& target) {
    const HttpReply r = request(port_, "GET", target);
    const bool chunked = r.header("transfer-encoding") == "chunked";
    json body = json::parse(chunked ? dechunked(r.body) : r.body, nullptr, false);
    const bool ok = r.status == 200 && body.is_object() && body.value("status", "") == "success";
    return ok ? body["data"] : json::object();
  }
  json query(const std::string& expr) { return get("/api/v1/query?query=" + urlEncoded(expr)); }
  // The active alert `name` (pending or firing), or null.
  json alert(const std::string& name) {
    for (const json& a : get("/api/v1/alerts").value("alerts", json::array()))
      if (a["labels"].value("alertname", "") == name) return a;
    return json();
  }
  std::string state(const std::string& name) {
    const json a = alert(name);
    return a.is_null() ? "" : a.value("state", "");
  }
  std::string log() const { return readFile(log_); }

 private:
  int port_;
  std::string log_;
  std::shared_ptr<garrowin::platform::Process> process_;
};

// Waits until the alert is in `wanted` ("" for none), telling each state it
// passed through on the way.
bool waitForState(Prometheus& prometheus, const std::string& name, const std::string& wanted,
                  std::vector<std::string>& seen) {
  return waitFor(
      [&] {
        const std::string s = prometheus.state(name);
        if (seen.empty() || seen.back() != s) seen.push_back(s);
        return s == wanted;
      },
      std::chrono::seconds(30));
}

// The states seen, each once, in order; the first "" (none) is left out,
// since a slow stop can take long enough to find the alert already pending.
std::string joined(const std::vector<std::string>& states) {
  std::string out;
  for (std::size_t i = 0; i < states.size(); ++i)
    if (i > 0 || !states[i].empty()) out += "[" + states[i] + "]";
  return out;
}

TEST(PrometheusEndToEnd, TheRulesFireOnARealManagerAndResolve) {
  TempDir dir;
  const int managerPort = freePort();
  ManagerProcess manager(dir.path(), dir.file("no-bin"));
  ASSERT_EQ(::symlink(DEMO_BINARY, dir.file("garrowin").c_str()), 0);
  writeFile(dir.file("config.yaml"),
            "dev_mode: false\nserver:\n  host: \"127.0.0.1\"\n  port: " + std::to_string(freePort()) + "\n");
  // As the service runs it: started at once, kept running.
  manager.arguments({"--port", std::to_string(managerPort), "--no-browser", "--start-server", "--keep-running"},
                    managerPort);
  ASSERT_TRUE(manager.start());
  ASSERT_TRUE(manager.waitForPort()) << manager.err();
  ASSERT_TRUE(waitFor([&] {
    return request(managerPort, "GET", "/api/status").body.find("\"status\":\"running\"") != std::string::npos;
  }));

  Prometheus prometheus(dir, managerPort);
  ASSERT_TRUE(prometheus.ready()) << prometheus.log();
  ASSERT_TRUE(waitFor([&] { return prometheus.query("garrowin_child_up == 1").value("result", json()).size() == 1; },
                      std::chrono::seconds(30)))
      << prometheus.log();

  // Every rule loaded and evaluated without an error.
  std::size_t rules = 0;
  json data;
  ASSERT_TRUE(waitFor([&] {
    data = prometheus.get("/api/v1/rules");
    rules = 0;
    for (const json& group : data.value("groups", json::array()))
      for (const json& rule : group.value("rules", json::array())) {
        if (rule.value("health", "") != "ok") return false;
        ++rules;
      }
    return rules > 0;
  })) << data.dump();
  EXPECT_EQ(rules, shippedRules().size());
  // Every dashboard query runs, with Grafana's variables as it fills them.
  for (const Query& q : dashboardQueries()) {
    std::string expr = q.expr;
    for (const auto& [var, value] : {std::pair<std::string, std::string>{"$__rate_interval", "1m"}, {"$instance", ".*"}})
      for (std::size_t at; (at = expr.find(var)) != std::string::npos;) expr.replace(at, var.size(), value);
    EXPECT_FALSE(prometheus.query(expr).empty()) << q.where << ": " << expr;
  }
  EXPECT_EQ(prometheus.state("GarrowinServerDown"), "");

  // The operator's stop, with keep running on: the protection is down.
  ASSERT_EQ(request(managerPort, "POST", "/api/stop").status, 200);
  std::vector<std::string> seen;
  ASSERT_TRUE(waitForState(prometheus, "GarrowinServerDown", "firing", seen)) << joined(seen);
  EXPECT_EQ(joined(seen), "[pending][firing]");
  const json firing = prometheus.alert("GarrowinServerDown");
  const std::string instance = "127.0.0.1:" + std::to_string(managerPort);
  EXPECT_EQ(firing["labels"].value("severity", ""), "critical");
  EXPECT_EQ(firing["labels"].value("instance", ""), instance);
  EXPECT_EQ(firing["annotations"].value("summary", ""), "Garrowin protection server on " + instance + " is not running");

  seen.clear();
  ASSERT_EQ(request(managerPort, "POST", "/api/start").status, 200);
  EXPECT_TRUE(waitForState(prometheus, "GarrowinServerDown", "", seen)) << joined(seen);

  // The manager gone: its scrape fails.
  manager.signal(SIGTERM);
  EXPECT_EQ(manager.wait(), 0);
  seen.clear();
  ASSERT_TRUE(waitForState(prometheus, "GarrowinManagerDown", "firing", seen)) << joined(seen);
  EXPECT_EQ(joined(seen), "[pending][firing]");
  EXPECT_EQ(prometheus.alert("GarrowinManagerDown")["labels"].value("instance", ""), instance);
}

}  // namespace
