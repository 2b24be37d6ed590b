// systemd's notify protocol as this side speaks it, on real datagram
// sockets bound to a path and to an abstract name: what each call sends,
// when the watchdog is ours, and that the environment given for it is gone
// once taken (so that no child can inherit it).
#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "platform/service_manager.h"
#include "support/test_support.h"

namespace {

namespace platform = garrowin::platform;
using std::chrono::microseconds;

class Receiver {
 public:
  Receiver(const testing_support::TempDir& dir, bool abstract) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    name_ = abstract ? "@gw-notify-test-" + std::to_string(::getpid()) : dir.file("notify");
    std::memcpy(a.sun_path, name_.data(), name_.size());
    if (abstract) a.sun_path[0] = '\0';
    // The address length systemd gives: no NUL counted after an abstract name.
    const auto length = offsetof(sockaddr_un, sun_path) + name_.size() + (abstract ? 0 : 1);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), static_cast<socklen_t>(length)) == 0;
  }
  ~Receiver() { ::close(fd_); }
  bool bound() const { return bound_; }
  const std::string& name() const { return name_; }
  // The next message; nothing when none is waiting (every send is done
  // before the receive, so nothing needs to be waited for).
  std::optional<std::string> next() {
    char buf[512];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
  std::string name_;
};

// Sets (or with nullptr unsets) the three variables and takes them.
void take(const char* socket, const char* usec, const char* pid) {
  auto put = [](const char* name, const char* value) {
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  };
  put("NOTIFY_SOCKET", socket);
  put("WATCHDOG_USEC", usec);
  put("WATCHDOG_PID", pid);
  platform::takeServiceManagerEnvironment();
}

struct Reset {
  ~Reset() { take(nullptr, nullptr, nullptr); }
};

TEST(ServiceManagerProtocol, EachNoticeIsOneDatagramToThePathOrAbstractName) {
  Reset reset;
  for (const bool abstract : {false, true}) {
    SCOPED_TRACE(abstract ? "abstract" : "path");
    testing_support::TempDir dir;
    Receiver r(dir, abstract);
    ASSERT_TRUE(r.bound());
    take(r.name().c_str(), "3000000", nullptr);
    EXPECT_EQ(std::getenv("NOTIFY_SOCKET"), nullptr);
    EXPECT_EQ(std::getenv("WATCHDOG_USEC"), nullptr);
    EXPECT_TRUE(platform::serviceManagerListens());
    EXPECT_EQ(platform::watchdogInterval(), microseconds(1500000));
    platform::notifyReady();
    platform::notifyStatus("Protection server running (PID 4242)");
    platform::notifyStatus("two\nlines");
    platform::notifyWatchdog();
    platform::notifyStopping();
    EXPECT_EQ(r.next(), "READY=1");
    EXPECT_EQ(r.next(), "STATUS=Protection server running (PID 4242)");
    EXPECT_EQ(r.next(), "STATUS=two lines");
    EXPECT_EQ(r.next(), "WATCHDOG=1");
    EXPECT_EQ(r.next(), "STOPPING=1");
    EXPECT_EQ(r.next(), std::nullopt);
  }
}

TEST(ServiceManagerProtocol, TheWatchdogIsOursOnlyWhenItsPidIsUnsetOrOurs) {
  Reset reset;
  testing_support::TempDir dir;
  Receiver r(dir, true);
  ASSERT_TRUE(r.bound());
  const std::string own = std::to_string(::getpid());
  struct Case { const char* usec; const char* pid; microseconds interval; };
  const Case cases[] = {
      {"1000000", nullptr, microseconds(500000)},
      {"1000000", own.c_str(), microseconds(500000)},
      {"1000000", "1", microseconds(0)},
      {"1000000", "", microseconds(0)},
      {"1000000", "12x", microseconds(0)},
      {nullptr, nullptr, microseconds(0)},
      {"0", nullptr, microseconds(0)},
      {"-5", nullptr, microseconds(0)},
      {"1s", nullptr, microseconds(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.usec ? c.usec : "(unset)") + " " + (c.pid ? c.pid : "(unset)"));
    take(r.name().c_str(), c.usec, c.pid);
    EXPECT_EQ(std::getenv("WATCHDOG_PID"), nullptr);
    EXPECT_EQ(platform::watchdogInterval(), c.interval);
    platform::notifyWatchdog();
    platform::notifyReady();
    if (c.interval.count() > 0) {
      EXPECT_EQ(r.next(), "WATCHDOG=1");
    }
    EXPECT_EQ(r.next(), "READY=1") << "no ping for a watchdog that is not ours";
  }
}

TEST(ServiceManagerProtocol, WithoutAUsableSocketNothingListens) {
  Reset reset;
  for (const char* name : {static_cast<const char*>(nullptr), "", "relative/notify", "@",
                           "vsock:2:1234"}) {
    SCOPED_TRACE(name ? name : "(unset)");
    take(name, "1000000", nullptr);
    EXPECT_FALSE(platform::serviceManagerListens());
    EXPECT_EQ(platform::watchdogInterval(), microseconds(0));
    platform::notifyReady();  // goes nowhere, fails nothing
    EXPECT_EQ(std::getenv("NOTIFY_SOCKET"), nullptr);
  }
}

}  // namespace
