// The account check a new connection costs: the kernel's answer for one
// live loopback connection (netlink socket diagnostics), the same through
// the /proc/net/tcp table that serves where netlink is refused, with 0 and
// 1000 other connections open, and the whole screen the accept loop runs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <vector>

#include "app/account_guard.h"
#include "platform/peer.h"
#include "platform/posix/peer_table.h"
#include "support/test_support.h"

namespace {

using garrowin::platform::TcpEnds;

// A listener, `others` idle connections to it, and one more whose ends are looked up.
struct Connections {
  int listener = -1;
  std::vector<int> fds;
  TcpEnds ends;
  explicit Connections(int others) {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener, 4096);
    socklen_t len = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    const int port = ntohs(a.sin_port);
    for (int i = 0; i <= others; ++i) {
      fds.push_back(testing_support::connectTo(port));
      fds.push_back(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    }
    sockaddr_in local{}, remote{};
    len = sizeof local;
    ::getsockname(fds.back(), reinterpret_cast<sockaddr*>(&local), &len);
    len = sizeof remote;
    ::getpeername(fds.back(), reinterpret_cast<sockaddr*>(&remote), &len);
    ends = TcpEnds{ntohl(local.sin_addr.s_addr), ntohs(local.sin_port), ntohl(remote.sin_addr.s_addr),
                   ntohs(remote.sin_port)};
  }
  ~Connections() {
    for (int fd : fds) ::close(fd);
    ::close(listener);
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
