// What one scrape of /metrics costs: the manager's own process figures
// (three /proc reads on Linux), the render alone, and the whole gather and
// render the handler runs.
#include <benchmark/benchmark.h>

#include "api/metrics.h"
#include "manager/gui.h"
#include "platform/own_process.h"
#include "supervisor/supervisor.h"
#include "app/run.h"

namespace {

void BM_OwnProcessFigures(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(garrowin::platform::ownProcessFigures());
}
BENCHMARK(BM_OwnProcessFigures);

void BM_RenderMetrics(benchmark::State& state) {
  garrowin::api::MetricsInput in;
  in.status = garrowin::ServiceStatus::Running;
  in.lastLaunch = 1'766'000'000;
  in.resources = garrowin::api::GroupUsage{12.5, 64u << 20, 3};
  in.webUiUp = true;
  in.version = "1.0.0";
  in.self = garrowin::platform::ownProcessFigures();
  for (auto _ : state) benchmark::DoNotOptimize(garrowin::api::renderMetrics(in));
}
BENCHMARK(BM_RenderMetrics);

void BM_Scrape(benchmark::State& state) {
  auto gui = garrowin::NewGUI(garrowin::GUIOptions{"/nonexistent", "0"});
  garrowin::SharedParts parts(*gui);
  garrowin::Supervisor supervisor(garrowin::supervisorDependencies(*gui, parts));
  for (int i = 0; i < 1000; ++i) gui->appendLog("a line of the log");
  garrowin::http::Request req;
  req.method = "GET";
  const garrowin::api::MetricsSources sources{*gui, supervisor, parts.configHistory, parts.events, "1.0.0"};
  for (auto _ : state) {
    garrowin::http::Response res;
    garrowin::api::handleMetrics(sources, req, res);
    benchmark::DoNotOptimize(res.body);
  }
}
BENCHMARK(BM_Scrape);

}  // namespace
