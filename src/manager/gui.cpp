#include "manager/gui.h"

#include "platform/clock.h"
#include "platform/files.h"

namespace garrowin {

const char* statusText(ServiceStatus s) {
  switch (s) {
    case ServiceStatus::Stopped: return "stopped";
    case ServiceStatus::Starting: return "starting";
    case ServiceStatus::Running: return "running";
    case ServiceStatus::Stopping: return "stopping";
    case ServiceStatus::Error: return "error";
  }
  return "error";
}

void GUI::appendLog(std::string_view message) {
  {
    std::unique_lock<std::shared_mutex> lock(logsMu);
    // The time is read under the lock so that lines stand in time order.
    logs.append(platform::nowSeconds(), message);
  }
  logsChanged_.notify_all();
}

void GUI::appendLogs(const std::vector<std::string_view>& messages) {
  if (messages.empty()) return;
  std::unique_lock<std::shared_mutex> lock(logsMu);
  const auto now = platform::nowSeconds();
  for (auto m : messages) logs.append(now, m);
  lock.unlock();
  logsChanged_.notify_all();
}

std::vector<std::string> GUI::logSnapshot() const {
  std::shared_lock<std::shared_mutex> lock(logsMu);
  return logs.snapshot();
}

std::uint64_t GUI::logVersion() const {
  std::shared_lock<std::shared_mutex> lock(logsMu);
  return logs.version();
}

bool GUI::waitForLogAfter(std::uint64_t seq, std::chrono::milliseconds limit) const {
  std::shared_lock<std::shared_mutex> lock(logsMu);
  return logsChanged_.wait_for(lock, limit, [&] { return logs.version() > seq || logStreamsEnded_.load(); }) &&
         logs.version() > seq;
}

void GUI::endLogStreams() {
  {
    // Under the lock, so that no waiter can test the flag and then miss the wake-up.
    std::unique_lock<std::shared_mutex> lock(logsMu);
    logStreamsEnded_.store(true);
  }
  logsChanged_.notify_all();
}

ServiceStatus GUI::getStatus() const {
  std::shared_lock<std::shared_mutex> lock(statusMu);
  return status;
}

void GUI::setStatus(ServiceStatus s) {
  std::unique_lock<std::shared_mutex> lock(statusMu);
  status = s;
}

bool GUI::replaceStatus(ServiceStatus expected, ServiceStatus next) {
  std::unique_lock<std::shared_mutex> lock(statusMu);
  if (status != expected) return false;
  status = next;
  return true;
}

std::uint64_t GUI::startDevModeLaunch() {
  std::unique_lock<std::shared_mutex> lock(statusMu);
  return ++devModeLaunch;
}

void GUI::setDevModeFor(std::uint64_t launch) {
  // Shared is enough: the number only changes under the exclusive hold.
  std::shared_lock<std::shared_mutex> lock(statusMu);
  if (launch == devModeLaunch) devMode.store(true);
}

void GUI::endDevModeLaunch(ServiceStatus s) {
  std::unique_lock<std::shared_mutex> lock(statusMu);
  status = s;
  devMode.store(false);
  ++devModeLaunch;
}

std::string getDefaultConfigPath() {
  const std::string exe = platform::executablePath();
  if (exe.empty()) return "config.yaml";
  return platform::joinPath(platform::dirName(exe), "config.yaml");
}

std::unique_ptr<GUI> NewGUI(const GUIOptions& options) {
  auto gui = std::make_unique<GUI>();
  gui->baseDir = options.baseDir;
  gui->guiPort = options.guiPort;
  gui->configPath = options.baseDir.empty()
                        ? std::string("config.yaml")
                        : platform::joinPath(options.baseDir, "config.yaml");
  return gui;
}

std::unique_ptr<GUI> NewGUI() {
  const std::string exe = platform::executablePath();
  auto gui = NewGUI(GUIOptions{exe.empty() ? std::string() : platform::dirName(exe), "9090"});
  gui->configPath = getDefaultConfigPath();
  return gui;
}

}  // namespace garrowin
