// The account check a new connection costs: the kernel's answer for one
// live loopback connection (netlink socket diagnostics), the same through
// the /proc/net/tcp table that serves where netlink is refused, with 0 and
// 1000 other connections open, and the whole screen the accept loop runs.
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <vector>

#include "app/account_guard.h"
#include "platform/peer.h"
#include "platform/posix/peer_table.h"
#include "support/loopback_listener.h"
#include "support/test_support.h"

namespace {

using garrowin::platform::TcpEnds;

// `others` idle connections to a listener, and one more whose ends are looked up.
struct Connections {
  testing_support::LoopbackListener listener;
  std::vector<int> clients;
  TcpEnds ends;
  explicit Connections(int others) {
    for (int i = 0; i <= others; ++i) {
      clients.push_back(testing_support::connectTo(listener.port));
      ends = listener.accept();
    }
  }
  ~Connections() {
    for (int fd : clients) ::close(fd);
  }
};

void BM_LookUpPeer(benchmark::State& state) {
  Connections c(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(garrowin::platform::lookUpPeer(c.ends));
}
BENCHMARK(BM_LookUpPeer)->Arg(0)->Arg(1000);

void BM_LookUpPeerInProcTable(benchmark::State& state) {
  Connections c(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(garrowin::platform::lookUpPeerInTable(c.ends, "/proc/net/tcp"));
}
BENCHMARK(BM_LookUpPeerInProcTable)->Arg(0)->Arg(1000);

void BM_Screen(benchmark::State& state) {
  Connections c(0);
  garrowin::AccountGuard guard(garrowin::platform::servedAccountIds(), [](std::string_view) {});
  for (auto _ : state) benchmark::DoNotOptimize(guard.screen(c.ends));
}
BENCHMARK(BM_Screen);

}  // namespace
