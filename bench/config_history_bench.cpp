// The configuration save through its handler, with the history in memory
// only and with it kept on disk (each version's file written and flushed,
// the state file, the oldest removed once the bound is reached), and the
// start's read of a full history (1000 versions of 32 KiB, the default
// bounds). The files go under the working directory, so run it on the disk
// the manager uses.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>

#include "api/handlers.h"
#include "manager/config_history_store.h"
#include "manager/config_history.h"
#include "manager/gui.h"
#include "manager/tasks.h"
#include "support/recording_sink.h"

namespace {

std::string scratchDir() {
  std::string tmpl = std::filesystem::current_path().string() + "/history-bench-XXXXXX";
  if (!::mkdtemp(tmpl.data())) return "";
  return tmpl;
}

std::string text(std::size_t bytes, std::uint64_t n) {
  std::string t = "# edit " + std::to_string(n) + "\n";
  t.resize(bytes, 'x');
  t.back() = '\n';
  return t;
}

std::string saveBody(const std::string& content) {
  std::string body = "{\"content\":\"";
  for (char c : content) body += c == '\n' ? std::string("\\n") : std::string(1, c);
  return body + "\",\"note\":\"benchmark\"}";
}

// state.range(0): 1 keeps the history on disk.
void BM_Save(benchmark::State& state) {
  const std::string dir = scratchDir();
  auto gui = garrowin::NewGUI(garrowin::GUIOptions{dir, "0"});
  garrowin::ConfigHistory history;
  garrowin::TaskGroup tasks;
  garrowin::ConfigHistoryStore store(garrowin::ConfigHistoryStore::directoryFor(gui->configPath));
  if (state.range(0) == 1) history.keepOnDisk(store, {1000, 33554432}, *gui, tasks);
  const garrowin::api::ConfigFile config{gui->configPath, history, *gui};
  std::uint64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    garrowin::http::Request req;
    req.method = "POST";
    req.body = saveBody(text(8192, ++n));
    garrowin::http::Response res;
    state.ResumeTiming();
    garrowin::api::handleConfigSave(config, req, res);
    if (res.status != 200) state.SkipWithError("the save failed");
  }
  tasks.waitIdle();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Save)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->Iterations(2000);

void BM_StartWithFullHistory(benchmark::State& state) {
  const std::string dir = scratchDir();
  garrowin::ConfigHistoryStore store(dir + "/config.yaml.history");
  (void)store.load();
  for (std::uint64_t id = 1; id <= 1000; ++id) {
    garrowin::ConfigHistory::Version v;
    v.id = id;
    v.at = 1800000000 + static_cast<std::int64_t>(id);
    v.source = garrowin::ConfigHistory::Source::Saved;
    v.author = "alice";
    v.note = "why";
    v.content = text(32768 - 64, id);
    (void)store.writeVersion(v);
  }
  (void)store.writeState(1001, 1000);
  testing_support::RecordingSink log;
  garrowin::TaskGroup tasks;
  for (auto _ : state) {
    auto history = std::make_unique<garrowin::ConfigHistory>();
    history->keepOnDisk(store, {1000, 33554432}, log, tasks);
    benchmark::DoNotOptimize(history->summary().versions.size());
  }
  tasks.waitIdle();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_StartWithFullHistory)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
