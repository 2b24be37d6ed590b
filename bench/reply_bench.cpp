// Hot paths of the API: the log reply with a full ring, the status reply,
// escaping, and appends to the log.
#include <benchmark/benchmark.h>

#include "api/handlers.h"
#include "api/logs_reply.h"
#include "api/json.h"
#include "app/run.h"
#include "manager/gui.h"

namespace {

std::unique_ptr<garrowin::GUI> fullGui(std::size_t lineBytes) {
  auto gui = garrowin::NewGUI(garrowin::GUIOptions{"/tmp", "0"});
  for (int i = 0; i < 1000; ++i) gui->appendLog(std::string(lineBytes, static_cast<char>('a' + i % 26)));
  return gui;
}

void BM_LogsReply(benchmark::State& state) {
  auto gui = fullGui(static_cast<std::size_t>(state.range(0)));
  // The cache outlives the loop and nothing is appended meanwhile, so the iterations after the
  // first repeat a request for an unchanged log.
  garrowin::api::LogsReplyCache cache;
  garrowin::http::Request req;
  std::size_t bytes = 0;
  for (auto _ : state) {
    garrowin::http::Response res;
    cache.handle(*gui, req, res);
    bytes += res.payload().size();
    benchmark::DoNotOptimize(res.payload().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_LogsReply)->Arg(100)->Arg(4096);

void BM_StatusReply(benchmark::State& state) {
  auto gui = garrowin::NewGUI(garrowin::GUIOptions{"/tmp", "0"});
  garrowin::SharedParts parts(*gui);
  // Built from both gui and parts, so it is declared after them and destroyed before them.
  garrowin::Supervisor supervisor(garrowin::supervisorDependencies(*gui, parts));
  garrowin::http::Request req;
  for (auto _ : state) {
    garrowin::http::Response res;
    garrowin::api::handleStatus(*gui, supervisor, req, res);
    benchmark::DoNotOptimize(res.payload().data());
  }
}
BENCHMARK(BM_StatusReply);

void BM_EscapeText(benchmark::State& state) {
  std::string text(static_cast<std::size_t>(state.range(0)), 'x');
  // Every 40th byte from index 0 becomes '<': 3 of 100 bytes (0, 40, 80), 2500 of 100000.
  for (std::size_t i = 0; i < text.size(); i += 40) text[i] = '<';
  for (auto _ : state) {
    // A new string each time, so its growth is part of the measured time.
    std::string out;
    garrowin::api::appendJsonString(out, text);
    benchmark::DoNotOptimize(out.data());
  }
  // Throughput counts the input bytes, not the escaped output.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_EscapeText)->Arg(100)->Arg(100000);

void BM_AppendLog(benchmark::State& state) {
  // Filled before the loop, so the timed appends start with 1000 lines already added.
  auto gui = fullGui(100);
  const std::string line(100, 'z');
  for (auto _ : state) gui->appendLog(line);
}
BENCHMARK(BM_AppendLog);

}  // namespace
