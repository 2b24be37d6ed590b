// What one probe of a web interface costs the manager: against a listener in
// this process that answers at once, and against one that accepts nothing,
// where the probe waits out its 3 s deadline in slices of 100 ms. The CPU
// column is the probing thread's own time.
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "supervisor/web_request.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class Listener {
 public:
  explicit Listener(bool answer) : acceptor_(ioc_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    port = acceptor_.local_endpoint().port();
    if (!answer) return;
    serving_ = std::thread([this] {
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      while (!ending_) {
        boost::system::error_code ec;
        tcp::socket s = acceptor_.accept(ec);
        if (ec || ending_) return;
        std::string head;
        asio::read_until(s, asio::dynamic_buffer(head), "\r\n\r\n", ec);
        asio::write(s, asio::buffer(reply), ec);
      }
    });
  }
  ~Listener() {
    if (!serving_.joinable()) return;
    ending_ = true;
    // One more connection wakes the accept.
    boost::system::error_code ec;
    tcp::socket wake(ioc_);
    wake.connect(acceptor_.local_endpoint(), ec);
    serving_.join();
  }

  std::uint16_t port = 0;

 private:
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::atomic<bool> ending_{false};
  std::thread serving_;
};

// One probe after another; `answer` says whether the listener replies.
void BM_Probe(benchmark::State& state, bool answer) {
  Listener listener(answer);
  auto& clock = garrowin::platform::systemClock();
  for (auto _ : state) {
    const bool answered = garrowin::askForStatusLine(listener.port, clock, clock.now() + std::chrono::seconds(3),
                                                     [] { return true; });
    if (answered != answer) state.SkipWithError("the probe's outcome is not the listener's");
  }
}
BENCHMARK_CAPTURE(BM_Probe, answered, true);
BENCHMARK_CAPTURE(BM_Probe, silent, false)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
