// Scrapes read by the Prometheus project's own Python parser
// (prometheus_client.parser, Debian's python3-prometheus-client), so that a
// reply is judged by what a scraper makes of it, not by string matching.
#pragma once
#include <cstdio>
#include <map>
#include <sstream>
#include <string>

#include "support/test_support.h"

namespace testing_support {

struct ParsedMetrics {
  bool ok = false;
  std::string error;  // what the parser said when it refused the text
  // By family name as the parser reports it (a counter's without "_total").
  std::map<std::string, std::string> types, help;
  // By sample name with its labels sorted: "garrowin_child_status{status=running}".
  std::map<std::string, double> samples;

  bool has(const std::string& sample) const { return samples.count(sample) > 0; }
  double at(const std::string& sample) const {
    const auto it = samples.find(sample);
    return it == samples.end() ? -1 : it->second;
  }
};

// Label values come escaped one line a sample: "\\", "\n" and "\t".
inline std::string unescape(const std::string& in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '\\' || i + 1 == in.size()) {
      out += in[i];
      continue;
    }
    const char c = in[++i];
    out += c == 'n' ? '\n' : c == 't' ? '\t' : c;
  }
  return out;
}

inline ParsedMetrics parseMetrics(const std::string& text) {
  static const char* kScript = R"(import sys
from prometheus_client.parser import text_string_to_metric_families
try:
    for f in text_string_to_metric_families(open(sys.argv[1], encoding="utf-8").read()):
        print("F", f.name, f.type, f.documentation, sep="\t")
        for s in f.samples:
            esc = lambda v: v.replace("\\", "\\\\").replace("\n", "\\n").replace("\t", "\\t")
            labels = ",".join(k + "=" + esc(v) for k, v in sorted(s.labels.items()))
            print("S", s.name + ("{" + labels + "}" if labels else ""), repr(float(s.value)), sep="\t")
except Exception as e:
    print("E", repr(e), sep="\t")
)";
  TempDir dir;
  writeFile(dir.file("parse.py"), kScript);
  writeFile(dir.file("scrape.txt"), text);
  ParsedMetrics parsed;
  // Debian's interpreter, where the package installs the module.
  const std::string command = "/usr/bin/python3 " + dir.file("parse.py") + " " + dir.file("scrape.txt") + " 2>&1";
  FILE* out = ::popen(command.c_str(), "r");
  if (!out) {
    parsed.error = "python3 did not start";
    return parsed;
  }
  std::string all;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) all.append(buf, n);
  const int status = ::pclose(out);
  std::istringstream lines(all);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string kind, name, third, fourth;
    std::getline(fields, kind, '\t');
    std::getline(fields, name, '\t');
    std::getline(fields, third, '\t');
    std::getline(fields, fourth);
    if (kind == "F") {
      parsed.types[name] = third;
      parsed.help[name] = fourth;
    } else if (kind == "S") {
      parsed.samples[unescape(name)] = std::stod(third);
    } else {
      parsed.error += line + "\n";
    }
  }
  parsed.ok = status == 0 && parsed.error.empty();
  return parsed;
}

}  // namespace testing_support
