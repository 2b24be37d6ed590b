// systemd's notify protocol, written here: each message is one datagram of
// "KEY=value" lines to the AF_UNIX socket that NOTIFY_SOCKET names, a path
// ("/run/systemd/notify") or an abstract name ("@/org/freedesktop/...").
#include "platform/service_manager.h"

#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace garrowin::platform {
namespace {

// Written by takeServiceManagerEnvironment before any thread exists, only
// read afterwards.
struct Link {
  int socket = -1;
  sockaddr_un address{};
  socklen_t addressLength = 0;
  std::chrono::microseconds watchdog{0};
  std::vector<std::pair<std::string, std::string>> environment;  // as taken
};
Link link;

// A whole non-negative decimal number, or -1.
long long number(const char* text) {
  if (text == nullptr || *text == '\0' || std::strlen(text) > 18) return -1;
  long long value = 0;
  for (const char* c = text; *c; ++c) {
    if (*c < '0' || *c > '9') return -1;
    value = value * 10 + (*c - '0');
  }
  return value;
}

// The socket's address from NOTIFY_SOCKET; false for a name this side does
// not speak to (empty, too long, neither a path nor "@name").
bool notifyAddress(const char* name, sockaddr_un* address, socklen_t* length) {
  if (name == nullptr) return false;
  const std::size_t size = std::strlen(name);
  if (size < 2 || size >= sizeof address->sun_path || (name[0] != '/' && name[0] != '@')) return false;
  *address = {};
  address->sun_family = AF_UNIX;
  std::memcpy(address->sun_path, name, size);
  if (name[0] == '@') {
    // An abstract name: a leading NUL, and no NUL counted at its end.
    address->sun_path[0] = '\0';
    *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + size);
  } else {
    *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + size + 1);
  }
  return true;
}

void sendMessage(std::string_view message) {
  if (link.socket < 0) return;
  // Never waits: a service manager that reads nothing must not hold the
  // threads that report to it.
  (void)::sendto(link.socket, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                 reinterpret_cast<const sockaddr*>(&link.address), link.addressLength);
}

}  // namespace

void takeServiceManagerEnvironment() {
  if (link.socket >= 0) ::close(link.socket);
  link = Link{};
  if (notifyAddress(std::getenv("NOTIFY_SOCKET"), &link.address, &link.addressLength))
    link.socket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const long long usec = number(std::getenv("WATCHDOG_USEC"));
  const char* pidText = std::getenv("WATCHDOG_PID");
  const bool forUs = pidText == nullptr || number(pidText) == static_cast<long long>(::getpid());
  if (link.socket >= 0 && usec > 0 && forUs) link.watchdog = std::chrono::microseconds(usec / 2);
  if (link.socket >= 0) {
    link.environment.emplace_back("NOTIFY_SOCKET", std::getenv("NOTIFY_SOCKET"));
    if (link.watchdog.count() > 0) {
      link.environment.emplace_back("WATCHDOG_USEC", std::getenv("WATCHDOG_USEC"));
      link.environment.emplace_back("WATCHDOG_PID", std::to_string(::getpid()));
    }
  }
  ::unsetenv("NOTIFY_SOCKET");
  ::unsetenv("WATCHDOG_USEC");
  ::unsetenv("WATCHDOG_PID");
}

bool serviceManagerListens() { return link.socket >= 0; }

std::chrono::microseconds watchdogInterval() { return link.watchdog; }

void notifyReady() { sendMessage("READY=1"); }

void notifyStatus(const std::string& line) {
  // One line: a line feed would start a field of its own.
  std::string message = "STATUS=" + line;
  for (char& c : message)
    if (c == '\n' || c == '\r') c = ' ';
  sendMessage(message);
}

void notifyStopping() { sendMessage("STOPPING=1"); }

void notifyReloading() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const long long usec = static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
  sendMessage("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec));
}

void notifyReadyWith(const std::string& status) {
  std::string line = status;
  for (char& c : line)
    if (c == '\n' || c == '\r') c = ' ';
  sendMessage("READY=1\nSTATUS=" + line);
}

std::vector<std::pair<std::string, std::string>> serviceManagerEnvironment() { return link.environment; }

void notifyWatchdog() {
  if (link.watchdog.count() > 0) sendMessage("WATCHDOG=1");
}

}  // namespace garrowin::platform

// ---- The manager as a service of its own (Windows only): nothing here, since
// ---- the systemd unit is the service on this system.
namespace garrowin::platform {

bool serviceOptionsSupported() { return false; }

ServiceChange installService(const ServiceDefinition&) {
  ServiceChange c;
  c.message = "no service manager of this kind here";
  return c;
}

ServiceChange uninstallService(const std::string&, const std::function<void()>&) { return installService({}); }

Status runService(const std::string&, const std::function<int()>&, int*) {
  return Status::error(Status::Code::NotFound, "no service manager of this kind here");
}

void notifyStopped(int) {}
void notifyFailure(const std::string&) {}

}  // namespace garrowin::platform
