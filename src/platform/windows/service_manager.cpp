// Windows: the service control manager. The manager runs as a service of
// its own .exe (SERVICE_WIN32_OWN_PROCESS): START_PENDING until the panel is
// served, RUNNING, then STOP_PENDING with a checkpoint that rises each second
// while the protection server is being stopped, and STOPPED only after it and
// its job are gone. Outside a service every notice does nothing.
#include "platform/service_manager.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>

#include "platform/files.h"
#include "platform/mutex.h"
#include "platform/thread_start.h"
#include "platform/windows/command_line.h"
#include "platform/windows/console_events.h"
#include "platform/windows/text.h"

namespace garrowin::platform {
namespace {

// The start is the listener's bind: seconds at most, even under Wine.
constexpr DWORD kStartWaitHint = 30000;
// A stop moves its checkpoint every kTick; a stop that stalls (a child that
// will not die) shows as a checkpoint that stops rising.
constexpr DWORD kStopWaitHint = 3000;
constexpr auto kTick = std::chrono::seconds(1);

Mutex mu;  // a leaf: held around SetServiceStatus only
std::condition_variable stateChanged;  // with mu; wakes the stop's ticker
SERVICE_STATUS_HANDLE statusHandle GW_GUARDED_BY(mu) = nullptr;
SERVICE_STATUS current GW_GUARDED_BY(mu) = {};

// What runService hands its ServiceMain, which the system calls without arguments of ours.
std::wstring serviceName;
const std::function<int()>* serviceBody = nullptr;
int bodyStatus = 0;

void reportLocked(DWORD state, int exitCode = 0) GW_REQUIRES(mu) {
  current.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  current.dwCurrentState = state;
  current.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PRESHUTDOWN : 0;
  const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
  current.dwCheckPoint = pending ? current.dwCheckPoint + 1 : 0;
  current.dwWaitHint = state == SERVICE_START_PENDING ? kStartWaitHint
                       : state == SERVICE_STOP_PENDING ? kStopWaitHint : 0;
  current.dwWin32ExitCode = exitCode == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
  current.dwServiceSpecificExitCode = static_cast<DWORD>(exitCode);
  ::SetServiceStatus(statusHandle, &current);
  stateChanged.notify_all();
}

// While the stop runs, its checkpoint rises each second, so the service
// manager (and `sc query`) sees progress and not a hang.
void tickWhileStopping() {
  MutexLock lock(mu);
  while (current.dwCurrentState == SERVICE_STOP_PENDING) {
    lock.waitUntil(stateChanged, std::chrono::steady_clock::now() + kTick);
    if (current.dwCurrentState != SERVICE_STOP_PENDING) break;
    ++current.dwCheckPoint;
    ::SetServiceStatus(statusHandle, &current);
  }
}

DWORD WINAPI onControl(DWORD control, DWORD, void*, void*) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_PRESHUTDOWN:
      // The console's own shutdown: interrupt, grace period, the job's kill.
      notifyStopping();
      windows::postShutdownSignal(ShutdownSignal::Terminate);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

// A service has no console, and Ctrl+Break reaches only the processes of the
// sender's console: the children would get none of the graceful stop. A
// console of its own, never shown, is what they inherit at their launch.
void makeHiddenConsole() {
  if (!::AllocConsole()) return;  // the stop then ends in the job's kill
  if (HWND window = ::GetConsoleWindow()) ::ShowWindow(window, SW_HIDE);
}

void WINAPI serviceMain(DWORD, LPWSTR*) {
  {
    MutexLock lock(mu);
    statusHandle = ::RegisterServiceCtrlHandlerExW(serviceName.c_str(), onControl, nullptr);
    if (!statusHandle) return;
    reportLocked(SERVICE_START_PENDING);
  }
  // Before the console exists, so that none of its events ends the manager.
  windows::ignoreConsoleEvents();
  makeHiddenConsole();
  bodyStatus = (*serviceBody)();
  notifyStopped(bodyStatus);
}

// An owned SC_HANDLE.
class ServiceHandle {
 public:
  explicit ServiceHandle(SC_HANDLE h) : h_(h) {}
  ~ServiceHandle() {
    if (h_) ::CloseServiceHandle(h_);
  }
  ServiceHandle(const ServiceHandle&) = delete;
  ServiceHandle& operator=(const ServiceHandle&) = delete;
  SC_HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  SC_HANDLE h_;
};

ServiceChange outcome(ServiceChange::Outcome o, std::string message = "") {
  ServiceChange c;
  c.outcome = o;
  c.message = std::move(message);
  return c;
}

ServiceChange failure(const char* call, DWORD err) {
  ServiceChange c;
  c.outcome = err == ERROR_ACCESS_DENIED ? ServiceChange::Outcome::NotAdministrator : ServiceChange::Outcome::Failed;
  c.message = std::string(call) + ": " + windows::systemMessage(err);
  return c;
}

bool queryState(SC_HANDLE service, SERVICE_STATUS_PROCESS& status) {
  DWORD needed = 0;
  return ::QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                                sizeof status, &needed) != 0;
}

// Waits for STOPPED while the service shows progress: a checkpoint that has
// not moved for twice its wait hint (at least 10 s) is a stop that stalled.
// Fails when the stop stalled or the state could not be read.
Status waitStopped(SC_HANDLE service) {
  SERVICE_STATUS_PROCESS status{};
  DWORD checkpoint = 0;
  auto lastProgress = std::chrono::steady_clock::now();
  for (;;) {
    if (!queryState(service, status)) {
      const DWORD err = ::GetLastError();
      std::string message = "the service's state could not be read (QueryServiceStatusEx: ";
      message += windows::systemMessage(err);
      message += ")";
      return Status::failed(std::move(message), static_cast<int>(err));
    }
    if (status.dwCurrentState == SERVICE_STOPPED) return Status();
    const auto now = std::chrono::steady_clock::now();
    if (status.dwCheckPoint != checkpoint) {
      checkpoint = status.dwCheckPoint;
      lastProgress = now;
    }
    const auto patience = std::chrono::milliseconds(std::max<DWORD>(2 * status.dwWaitHint, 10000));
    if (now - lastProgress > patience) return Status::failed("the service did not stop");
    ::Sleep(200);
  }
}

}  // namespace

void notifyReady() {
  MutexLock lock(mu);
  if (statusHandle && current.dwCurrentState == SERVICE_START_PENDING) reportLocked(SERVICE_RUNNING);
}

// The service manager shows no status line.
void notifyStatus(const std::string&) {}

// No swap in place here (platform/image_swap.h).
void notifyReloading() {}
void notifyReadyWith(const std::string&) {}
std::vector<std::pair<std::string, std::string>> serviceManagerEnvironment() { return {}; }

void notifyStopping() {
  {
    MutexLock lock(mu);
    if (!statusHandle || current.dwCurrentState == SERVICE_STOP_PENDING ||
        current.dwCurrentState == SERVICE_STOPPED)
      return;
    reportLocked(SERVICE_STOP_PENDING);
  }
  // Without a ticker the stop still ends in STOPPED, only without the rising checkpoint.
  (void)startThread(tickWhileStopping);
}

void notifyStopped(int exitCode) {
  MutexLock lock(mu);
  if (statusHandle && current.dwCurrentState != SERVICE_STOPPED) reportLocked(SERVICE_STOPPED, exitCode);
}

void notifyFailure(const std::string& line) {
  {
    MutexLock lock(mu);
    if (!statusHandle) return;  // a console has it on standard error
  }
  HANDLE source = ::RegisterEventSourceW(nullptr, serviceName.c_str());
  if (!source) return;
  const std::wstring text = windows::widen(line);
  const wchar_t* strings[] = {text.c_str()};
  ::ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, strings, nullptr);
  ::DeregisterEventSource(source);
}

bool serviceOptionsSupported() { return true; }

Status runService(const std::string& name, const std::function<int()>& body, int* exitStatus) {
  serviceName = windows::widen(name);
  serviceBody = &body;
  SERVICE_TABLE_ENTRYW table[] = {{serviceName.data(), serviceMain}, {nullptr, nullptr}};
  if (!::StartServiceCtrlDispatcherW(table)) {
    const DWORD err = ::GetLastError();
    const std::string text = "StartServiceCtrlDispatcher: " + windows::systemMessage(err);
    return Status::error(err == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT ? Status::Code::NotFound : Status::Code::Failed,
                         text, static_cast<int>(err));
  }
  *exitStatus = bodyStatus;
  return {};
}

ServiceChange installService(const ServiceDefinition& service) {
  const std::string exe = executablePath();
  if (exe.empty()) return outcome(ServiceChange::Outcome::Failed, "the .exe's own path is unknown");
  std::vector<std::wstring> args;
  for (const std::string& a : service.arguments) args.push_back(windows::widen(a));
  // Quoted as CommandLineToArgvW reads it: a path with spaces stays one
  // program, and no value can become an option of its own.
  const std::wstring line = windows::buildCommandLine(windows::widen(exe), args);

  ServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
  if (!manager) return failure("OpenSCManager", ::GetLastError());
  const std::wstring name = windows::widen(service.name);
  const std::wstring display = windows::widen(service.displayName);
  ServiceHandle created(::CreateServiceW(manager.get(), name.c_str(), display.c_str(), SERVICE_ALL_ACCESS,
                                         SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                         line.c_str(), nullptr, nullptr, nullptr,
                                         nullptr /* LocalSystem */, nullptr));
  if (!created) {
    const DWORD err = ::GetLastError();
    ServiceChange c = failure("CreateService", err);
    if (err == ERROR_SERVICE_EXISTS || err == ERROR_DUPLICATE_SERVICE_NAME) c.outcome = ServiceChange::Outcome::Exists;
    return c;
  }

  std::wstring description = windows::widen(service.description);
  SERVICE_DESCRIPTIONW describe{description.data()};
  // Restart 5 s after the first, the second and every later failure; the
  // count starts again after a day without one.
  SC_ACTION restart[3] = {{SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 5000}};
  SERVICE_FAILURE_ACTIONSW actions{86400, nullptr, nullptr, 3, restart};
  // A stop with an exit code of its own (a busy port) counts as a failure
  // too, not only a crash.
  SERVICE_FAILURE_ACTIONS_FLAG onEveryFailure{TRUE};
  const struct {
    DWORD level;
    void* info;
    const char* what;
  } settings[] = {{SERVICE_CONFIG_DESCRIPTION, &describe, "ChangeServiceConfig2 (description)"},
                  {SERVICE_CONFIG_FAILURE_ACTIONS, &actions, "ChangeServiceConfig2 (failure actions)"},
                  {SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &onEveryFailure, "ChangeServiceConfig2 (failure flag)"}};
  ServiceChange done = outcome(ServiceChange::Outcome::Done);
  done.commandLine = windows::narrow(line);
  for (const auto& s : settings) {
    if (!::ChangeServiceConfig2W(created.get(), s.level, s.info)) {
      const DWORD err = ::GetLastError();
      // Wine knows no failure flag (Windows has it since Vista): there,
      // the restarts are for a crash only.
      if (s.level == SERVICE_CONFIG_FAILURE_ACTIONS_FLAG && err == ERROR_INVALID_LEVEL) {
        done.note = "this system restarts the service after a crash only, not after an end with an exit code";
        continue;
      }
      const ServiceChange c = failure(s.what, err);
      ::DeleteService(created.get());  // half a service is none: nothing stays changed
      return c;
    }
  }
  return done;
}

ServiceChange uninstallService(const std::string& name, const std::function<void()>& stopping) {
  ServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return failure("OpenSCManager", ::GetLastError());
  const std::wstring wideName = windows::widen(name);
  ServiceHandle service(::OpenServiceW(manager.get(), wideName.c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
  if (!service) {
    const DWORD err = ::GetLastError();
    ServiceChange c = failure("OpenService", err);
    if (err == ERROR_SERVICE_DOES_NOT_EXIST) c.outcome = ServiceChange::Outcome::Missing;
    return c;
  }
  ServiceChange c = outcome(ServiceChange::Outcome::Done);
  SERVICE_STATUS_PROCESS status{};
  if (!queryState(service.get(), status)) return failure("QueryServiceStatusEx", ::GetLastError());
  if (status.dwCurrentState != SERVICE_STOPPED) {
    stopping();
    // One still starting takes no stop yet: it is asked again while it starts.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartWaitHint);
    for (;;) {
      SERVICE_STATUS plain{};
      if (::ControlService(service.get(), SERVICE_CONTROL_STOP, &plain)) break;
      const DWORD err = ::GetLastError();
      if (err == ERROR_SERVICE_NOT_ACTIVE) break;
      if (err != ERROR_SERVICE_CANNOT_ACCEPT_CTRL) return failure("ControlService (stop)", err);
      if (!queryState(service.get(), status)) return failure("QueryServiceStatusEx", ::GetLastError());
      if (status.dwCurrentState == SERVICE_STOP_PENDING || status.dwCurrentState == SERVICE_STOPPED) break;
      if (std::chrono::steady_clock::now() > giveUp)
        return outcome(ServiceChange::Outcome::Failed, "the service is still starting and takes no stop; it was left installed");
      ::Sleep(200);
    }
    if (const Status stopped = waitStopped(service.get()); !stopped.ok())
      return outcome(ServiceChange::Outcome::Failed, stopped.message() + "; it was left installed");
    c.stopped = true;
  }
  if (!::DeleteService(service.get())) return failure("DeleteService", ::GetLastError());
  return c;
}

}  // namespace garrowin::platform

// ---- The environment and the watchdog (systemd's): Windows' service
// manager passes nothing in the environment and keeps no watchdog.
namespace garrowin::platform {

void takeServiceManagerEnvironment() {}
bool serviceManagerListens() { return false; }
std::chrono::microseconds watchdogInterval() { return std::chrono::microseconds(0); }
void notifyWatchdog() {}

}  // namespace garrowin::platform
