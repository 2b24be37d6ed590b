// Replies sent from a memory file over a real loopback connection: every
// byte in order to a reader that takes them slowly, and a reader that has
// gone ends the send without a signal that would end the program.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "platform/memory_file.h"
#include "platform/socket.h"
#include "support/loopback_listener.h"
#include "support/test_support.h"

namespace {

namespace platform = garrowin::platform;
using namespace std::chrono_literals;
using testing_support::connectTo;
using testing_support::LoopbackListener;

std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return bytes;
}

// Sends the file from `offset` until it is all gone or a send fails.
platform::IoOutcome sendAll(int socket, const platform::MemoryFile& file, std::size_t offset = 0) {
  platform::KeptTimeout kept;
  while (offset < file.size()) {
    const auto r = platform::sendSomeOfFile(socket, file, offset, std::chrono::steady_clock::now() + 10s, &kept);
    if (r.outcome != platform::IoOutcome::Data) return r.outcome;
    offset += r.bytes;
  }
  return platform::IoOutcome::Data;
}

TEST(MemoryFileSend, EveryByteArrivesInOrderAtAReaderThatTakesThemSlowly) {
  const std::string bytes = pattern(3 << 20);
  const auto file = platform::MemoryFile::create(bytes);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->size(), bytes.size());

  LoopbackListener listener;
  const int client = connectTo(listener.port, 4096);  // a small window: many partial sends
  int server = -1;
  listener.accept(&server);
  std::string got;
  std::thread reader([&] {
    char buf[1000];
    while (got.size() < bytes.size()) {
      const ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
  });
  EXPECT_EQ(sendAll(server, *file, 0), platform::IoOutcome::Data);
  reader.join();
  EXPECT_TRUE(got == bytes) << "got " << got.size() << " of " << bytes.size() << " bytes, or others";
  ::close(client);
  ::close(server);
}

// A send whose deadline has already passed takes what fits at once and
// never waits for more, whatever timeout the socket had before.
TEST(MemoryFileSend, PastItsDeadlineASendTakesOnlyWhatFits) {
  const auto file = platform::MemoryFile::create(pattern(8 << 20));
  ASSERT_TRUE(file);
  LoopbackListener listener;
  const int client = connectTo(listener.port, 4096);  // reads nothing
  int server = -1;
  listener.accept(&server);
  const auto began = std::chrono::steady_clock::now();
  platform::KeptTimeout kept;
  std::size_t sent = 0;
  platform::IoResult r;
  do {
    r = platform::sendSomeOfFile(server, *file, sent, began - 1ms, &kept);
    sent += r.bytes;
  } while (r.outcome == platform::IoOutcome::Data && sent < file->size());
  EXPECT_EQ(r.outcome, platform::IoOutcome::TimedOut);
  EXPECT_GT(sent, 0u);
  EXPECT_LT(sent, file->size());
  EXPECT_LT(std::chrono::steady_clock::now(), began + 5s) << "waited for room past the deadline";
  ::close(client);
  ::close(server);
}

TEST(MemoryFileSend, APeerThatHasGoneEndsTheSendWithoutASignal) {
  // The default action of SIGPIPE ends the program: the send must not raise it.
  struct sigaction old {};
  struct sigaction deflt {};
  deflt.sa_handler = SIG_DFL;
  sigemptyset(&deflt.sa_mask);
  ASSERT_EQ(::sigaction(SIGPIPE, &deflt, &old), 0);

  const auto file = platform::MemoryFile::create(pattern(1 << 20));
  ASSERT_TRUE(file);
  LoopbackListener listener;
  const int client = connectTo(listener.port);
  int server = -1;
  listener.accept(&server);
  ::close(client);
  // The first sends may still be taken; once the peer's reset is back, the
  // next fails, and one after it finds the connection broken (EPIPE).
  platform::IoOutcome status = platform::IoOutcome::Data;
  for (int i = 0; i < 100 && status == platform::IoOutcome::Data; ++i) status = sendAll(server, *file);
  EXPECT_EQ(status, platform::IoOutcome::Ended);
  EXPECT_EQ(sendAll(server, *file), platform::IoOutcome::Ended);
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE)) << "a held-back SIGPIPE was left behind";
  ::close(server);
  ::sigaction(SIGPIPE, &old, nullptr);
}

}  // namespace
