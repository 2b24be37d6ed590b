#include "platform/process.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "platform/exit_code.h"
#include "platform/mutex.h"
#include "platform/wait_timeout.h"
#include "platform/windows/command_line.h"
#include "platform/windows/handle.h"
#include "platform/windows/text.h"

namespace garrowin::platform {
namespace {

using windows::Handle;

std::wstring environmentVariable(const wchar_t* name) {
  DWORD n = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return L"";
  std::wstring value(n, L'\0');
  n = ::GetEnvironmentVariableW(name, value.data(), n);
  value.resize(n);
  return value;
}

std::wstring systemDirectory() {
  wchar_t buf[MAX_PATH];
  UINT n = ::GetSystemDirectoryW(buf, MAX_PATH);
  return n > 0 && n < MAX_PATH ? std::wstring(buf, n) : L"C:\\Windows\\System32";
}

// One output pipe, read through overlapped I/O so that a read can wait with
// a time limit. The read targets a buffer of the stream's own, since a read
// that timed out stays pending until the next call. Once the exit event is
// set (by the reap), only what was waiting then is handed out.
IoResult readError(const char* call, DWORD err) {
  return {IoOutcome::Error, 0,
          Status::failed(std::string(call) + ": " + windows::systemMessage(err), static_cast<int>(err))};
}

class PipeStream final : public OutputStream {
 public:
  PipeStream(Handle pipe, HANDLE exitEvent)
      : pipe_(std::move(pipe)), exitEvent_(exitEvent),
        ioEvent_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    overlapped_.hEvent = ioEvent_.get();
  }
  ~PipeStream() override { cancelPending(); }

  IoResult read(char* buffer, std::size_t capacity, int timeoutMs) override {
    if (draining_) return drain(buffer, capacity);
    if (IoResult r = takeStash(buffer, capacity); r.bytes > 0) return r;
    // The whole read, however often it waits again, ends at this deadline.
    const Deadline deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
      if (!pending_) {
        if (IoResult r = startRead(sizeof buf_); r.outcome != IoOutcome::Data) return r;
      }
      // The exit is looked at first (the lower index wins): a grandchild that
      // writes without pause must not keep the reader from noticing it.
      HANDLE events[2] = {exitEvent_, ioEvent_.get()};
      const DWORD limit = timeoutMs < 0 ? INFINITE : static_cast<DWORD>(waitMilliseconds(deadline));
      const DWORD w = ::WaitForMultipleObjects(2, events, FALSE, limit);
      if (w == WAIT_OBJECT_0) {
        startDrain();
        return drain(buffer, capacity);
      }
      if (w == WAIT_TIMEOUT) return {IoOutcome::TimedOut, 0};
      if (w != WAIT_OBJECT_0 + 1) return readError("WaitForMultipleObjects", ::GetLastError());
      IoResult r = finishRead(FALSE);
      if (r.outcome == IoOutcome::TimedOut) continue;
      if (r.outcome != IoOutcome::Data) return r;
      if (r.bytes == 0) continue;
      return takeStash(buffer, capacity);
    }
  }

 private:
  // Issues a read into buf_; Data means it is pending (or already done).
  IoResult startRead(DWORD size) {
    ::ResetEvent(ioEvent_.get());
    if (!::ReadFile(pipe_.get(), buf_, size, nullptr, &overlapped_)) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_BROKEN_PIPE) return {IoOutcome::Ended, 0};
      if (err != ERROR_IO_PENDING) return readError("ReadFile", err);
    }
    pending_ = true;
    return {IoOutcome::Data, 0};
  }

  // Collects the pending read; its bytes go to the stash.
  IoResult finishRead(BOOL wait) {
    DWORD got = 0;
    const BOOL ok = ::GetOverlappedResult(pipe_.get(), &overlapped_, &got, wait);
    if (!ok && ::GetLastError() == ERROR_IO_INCOMPLETE) return {IoOutcome::TimedOut, 0};
    pending_ = false;
    if (!ok) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_BROKEN_PIPE || err == ERROR_OPERATION_ABORTED) return {IoOutcome::Ended, 0};
      return readError("GetOverlappedResult", err);
    }
    stash_.assign(buf_, got);
    stashAt_ = 0;
    return {IoOutcome::Data, got};
  }

  IoResult takeStash(char* buffer, std::size_t capacity) {
    const std::size_t n = std::min(capacity, stash_.size() - stashAt_);
    if (n == 0) return {IoOutcome::TimedOut, 0};
    std::memcpy(buffer, stash_.data() + stashAt_, n);
    stashAt_ += n;
    return {IoOutcome::Data, n};
  }

  void cancelPending() {
    if (!pending_) return;
    ::CancelIoEx(pipe_.get(), &overlapped_);
    finishRead(TRUE);
  }

  void startDrain() {
    draining_ = true;
    // A read that completed before the cancel keeps its bytes.
    std::string kept = stash_.substr(stashAt_);
    stash_.clear();
    stashAt_ = 0;
    cancelPending();
    stash_ = kept + stash_;
    stashAt_ = 0;
    // What sits in the pipe now is all the child wrote; later bytes can come
    // only from a process that outlived it.
    DWORD waiting = 0;
    if (::PeekNamedPipe(pipe_.get(), nullptr, 0, nullptr, &waiting, nullptr)) {
      budget_ = waiting;
    } else {
      // No writer is left at all: what remains is read up to the end, which
      // then comes without waiting.
      budget_ = ::GetLastError() == ERROR_BROKEN_PIPE ? SIZE_MAX : 0;
    }
  }

  IoResult drain(char* buffer, std::size_t capacity) {
    if (IoResult r = takeStash(buffer, capacity); r.bytes > 0) return r;
    if (budget_ == 0) return {IoOutcome::Ended, 0};
    const DWORD size = static_cast<DWORD>(std::min<std::size_t>(budget_, sizeof buf_));
    if (IoResult r = startRead(size); r.outcome != IoOutcome::Data) return r;
    const IoResult r = finishRead(TRUE);
    if (r.outcome == IoOutcome::Error) return r;
    if (r.outcome != IoOutcome::Data || r.bytes == 0) {
      budget_ = 0;
      return {IoOutcome::Ended, 0};
    }
    budget_ -= std::min<std::size_t>(budget_, r.bytes);
    return takeStash(buffer, capacity);
  }

  Handle pipe_;
  HANDLE exitEvent_;  // owned by the process
  Handle ioEvent_;
  OVERLAPPED overlapped_{};
  bool pending_ = false;
  char buf_[65536];
  std::string stash_;  // bytes read but not yet handed out
  std::size_t stashAt_ = 0;
  bool draining_ = false;
  std::size_t budget_ = 0;
};

class WindowsProcess final : public Process {
 public:
  WindowsProcess(DWORD pid, Handle process, Handle job, Handle out, Handle err)
      : pid_(pid), process_(std::move(process)), job_(std::move(job)),
        exitEvent_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        out_(std::move(out), exitEvent_.get()), err_(std::move(err), exitEvent_.get()) {}

  ~WindowsProcess() override {
    MutexLock lock(mu_);
    if (!reaped_.load()) {
      ::TerminateJobObject(job_.get(), 1);
      ::WaitForSingleObject(process_.get(), INFINITE);
    }
    // Closing the job (kill-on-close) takes whatever of the tree is left.
  }

  int pid() const override { return static_cast<int>(pid_); }
  ProcessGroupRef group() const override { return {static_cast<int>(pid_), job_.get()}; }
  OutputStream& standardOutput() override { return out_; }
  OutputStream& standardError() override { return err_; }

  void waitUntilExited() override {
    if (reaped_.load()) return;
    ::WaitForSingleObject(process_.get(), INFINITE);
  }

  ExitStatus reap() override {
    waitUntilExited();
    MutexLock lock(mu_);
    if (reaped_.load()) return exit_;
    DWORD code = 0;
    if (!::GetExitCodeProcess(process_.get(), &code)) {
      exit_ = {false, windows::systemMessage(::GetLastError())};
    } else {
      exit_ = {code == 0, describeExitCode(code)};
    }
    reaped_.store(true);
    ::SetEvent(exitEvent_.get());  // wakes the readers
    return exit_;
  }

  bool reaped() const override { return reaped_.load(); }

  bool groupGone() override {
    MutexLock lock(mu_);
    return groupGoneLocked();
  }

  // Ctrl+Break reaches every process of the child's group and only those:
  // the manager is not in it. Ctrl+C cannot be sent to a group.
  bool interruptGroup() override {
    MutexLock lock(mu_);
    if (groupGoneLocked()) return false;
    return ::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, pid_) != 0;
  }

  // The job holds the whole tree, also what outlived the child.
  bool killGroup() override {
    MutexLock lock(mu_);
    if (groupGoneLocked()) return false;
    return ::TerminateJobObject(job_.get(), 1) != 0;
  }

 private:
  // Until the reap the child holds the group; after it, the group lasts as
  // long as the job has a process left. Once found empty it stays so.
  bool groupGoneLocked() GW_REQUIRES(mu_) {
    if (gone_) return true;
    if (!reaped_.load()) return false;
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
    if (!::QueryInformationJobObject(job_.get(), JobObjectBasicAccountingInformation, &info,
                                     sizeof info, nullptr))
      return false;
    if (info.ActiveProcesses != 0) return false;
    gone_ = true;
    return true;
  }

  const DWORD pid_;
  Handle process_;
  Handle job_;
  Mutex mu_;  // serialises signals against the reap; a leaf
  std::atomic<bool> reaped_{false};
  bool gone_ GW_GUARDED_BY(mu_) = false;
  ExitStatus exit_ GW_GUARDED_BY(mu_);
  Handle exitEvent_;
  PipeStream out_;
  PipeStream err_;
};

struct Pipe {
  Handle read;   // ours, overlapped
  Handle write;  // the child's, inheritable
};

// A named pipe, since anonymous pipes cannot do overlapped reads.
DWORD makePipe(Pipe& p) {
  static std::atomic<unsigned> counter{0};
  const std::wstring name = L"\\\\.\\pipe\\garrowin-manager-" +
                            std::to_wstring(::GetCurrentProcessId()) + L"-" +
                            std::to_wstring(counter++);
  p.read = Handle(::CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 65536, 65536,
      0, nullptr));
  if (!p.read) return ::GetLastError();
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  p.write = Handle(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &sa, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!p.write) return ::GetLastError();
  return 0;
}

Status::Code spawnErrorCode(DWORD err) {
  if (windows::isMissingError(err)) return Status::Code::NotFound;
  switch (err) {
    case ERROR_NOT_ENOUGH_MEMORY: case ERROR_OUTOFMEMORY: case ERROR_NO_SYSTEM_RESOURCES:
    case ERROR_TOO_MANY_OPEN_FILES: case ERROR_MAX_THRDS_REACHED: return Status::Code::Unavailable;
    default: return Status::Code::Failed;
  }
}

SpawnResult failure(SpawnStage stage, Status status) { return SpawnResult(stage, std::move(status)); }

SpawnResult failure(SpawnStage stage, DWORD err) {
  return failure(stage, Status::error(spawnErrorCode(err), windows::systemMessage(err),
                                      static_cast<int>(err)));
}

// A job that kills its processes when its last handle closes, so the tree
// ends with the manager however the manager ends.
DWORD makeJob(Handle& job) {
  job = Handle(::CreateJobObjectW(nullptr, nullptr));
  if (!job) return ::GetLastError();
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits))
    return ::GetLastError();
  return 0;
}

// Launches tried while Wine reports that the new process died starting.
constexpr int kLaunchAttempts = 3;

const char* const kCmdRefusal = " holds a character that cmd.exe would interpret (% ^ & | < > or a quote)";

// The command line that runs a batch file through cmd.exe. cmd.exe re-reads
// its line for % ^ & | < > and quotes whatever the quoting, so an argument
// holding one could run as a command: it is refused. /s takes the outer
// quotes off and keeps the rest as it is.
Result<std::wstring> batchCommandLine(const std::wstring& script, const std::vector<std::wstring>& args) {
  if (windows::unsafeForCmd(script))
    return Status::failed("path " + windows::narrow(script) + kCmdRefusal, ERROR_INVALID_PARAMETER);
  for (const std::wstring& a : args) {
    if (windows::unsafeForCmd(a))
      return Status::failed("argument " + windows::narrow(a) + kCmdRefusal, ERROR_INVALID_PARAMETER);
  }
  return L"cmd.exe /d /v:off /s /c \"" + windows::buildCommandLine(script, args) + L"\"";
}

// The manager's environment block with `added` in it (a name of `added`
// replaces the manager's entry of that name, without regard to case, as
// Windows compares names), sorted as CreateProcess asks; empty when nothing
// is added, which gives the child the manager's own.
std::wstring environmentBlock(const std::vector<std::pair<std::string, std::string>>& added) {
  if (added.empty()) return L"";
  auto compare = [](const std::wstring& a, const std::wstring& b) {
    return ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()),
                                  TRUE);
  };
  std::vector<std::wstring> addedNames;
  for (const auto& entry : added) addedNames.push_back(windows::widen(entry.first));
  std::vector<std::wstring> entries;
  if (wchar_t* block = ::GetEnvironmentStringsW()) {
    for (const wchar_t* e = block; *e; e += std::wcslen(e) + 1) {
      const std::wstring entry(e);
      // "=C:=C:\\dir" entries keep the drives' directories: the name ends at
      // the second '='.
      const std::wstring name = entry.substr(0, entry.find(L'=', 1));
      bool replaced = false;
      for (const std::wstring& n : addedNames) replaced = replaced || compare(n, name) == CSTR_EQUAL;
      if (!replaced) entries.push_back(entry);
    }
    ::FreeEnvironmentStringsW(block);
  }
  // cmd.exe reads an empty variable as undefined and leaves "%NAME%" as it
  // is: an empty value takes the name out instead.
  for (std::size_t i = 0; i < added.size(); ++i) {
    if (!added[i].second.empty()) entries.push_back(addedNames[i] + L"=" + windows::widen(added[i].second));
  }
  std::sort(entries.begin(), entries.end(),
            [&](const std::wstring& a, const std::wstring& b) { return compare(a, b) == CSTR_LESS_THAN; });
  std::wstring block;
  for (const std::wstring& e : entries) block.append(e).push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

// Creates the child of `line`, run as `application`, in a group and a job of
// its own with its output on two new pipes.
SpawnResult launch(const std::wstring& application, std::wstring line, const SpawnOptions& options) {
  Pipe out, err;
  if (DWORD e = makePipe(out)) return failure(SpawnStage::StdoutPipe, e);
  if (DWORD e = makePipe(err)) return failure(SpawnStage::StderrPipe, e);
  std::wstring environment = environmentBlock(options.environment);

  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  Handle nul(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!nul) return failure(SpawnStage::Launch, ::GetLastError());

  Handle job;
  if (DWORD e = makeJob(job)) return failure(SpawnStage::Launch, e);

  // Only the three handles of the child are inherited, whatever else of the
  // manager's happens to be inheritable at this moment.
  HANDLE inherited[3] = {nul.get(), out.write.get(), err.write.get()};
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::string attrStorage(size, '\0');
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrStorage.data());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &size))
    return failure(SpawnStage::Launch, ::GetLastError());
  struct AttrListGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~AttrListGuard() { ::DeleteProcThreadAttributeList(list); }
  } attrGuard{attrs};
  if (!::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                   sizeof inherited, nullptr, nullptr))
    return failure(SpawnStage::Launch, ::GetLastError());

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = nul.get();
  si.StartupInfo.hStdOutput = out.write.get();
  si.StartupInfo.hStdError = err.write.get();
  si.lpAttributeList = attrs;

  // Suspended until it is in the job, so that not one instruction of it (nor
  // a process it starts) runs outside the job.
  PROCESS_INFORMATION pi{};
  const DWORD flags = CREATE_NEW_PROCESS_GROUP | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT |
                      CREATE_UNICODE_ENVIRONMENT;
  // Windows creates the process and returns before any of it runs, so a
  // child that dies while it starts is an exit for the monitor to report.
  // Wine instead runs the new process's start-up before CreateProcessW
  // returns, and when that Unix process dies first (with no exit code of
  // its own) the call fails with ERROR_INTERNAL_ERROR ("Internal error."):
  // nothing of that attempt is left, so the launch is tried again.
  DWORD launchError = 0;
  for (int attempt = 0; attempt < kLaunchAttempts; ++attempt) {
    if (::CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, TRUE, flags,
                         environment.empty() ? nullptr : environment.data(), nullptr, &si.StartupInfo, &pi)) {
      launchError = 0;
      break;
    }
    launchError = ::GetLastError();
    if (launchError != ERROR_INTERNAL_ERROR) break;
  }
  if (launchError != 0) return failure(SpawnStage::Launch, launchError);
  Handle process(pi.hProcess), thread(pi.hThread);
  if (!::AssignProcessToJobObject(job.get(), process.get())) {
    const DWORD e = ::GetLastError();
    ::TerminateProcess(process.get(), 1);
    return failure(SpawnStage::Launch,
                   Status::error(spawnErrorCode(e), "assign to job: " + windows::systemMessage(e),
                                 static_cast<int>(e)));
  }
  ::ResumeThread(thread.get());

  return SpawnResult(std::make_shared<WindowsProcess>(pi.dwProcessId, std::move(process), std::move(job),
                                                     std::move(out.read), std::move(err.read)));
}

}  // namespace

// No swap in place here (platform/image_swap.h): nothing is ever handed over.
std::shared_ptr<Process> adoptProcess(const ChildHandover&) { return nullptr; }

SpawnResult spawnProcess(const std::string& program, const std::vector<std::string>& args) {
  return spawnProcess(program, args, SpawnOptions{});
}

SpawnResult spawnProcess(const std::string& program, const std::vector<std::string>& args,
                         const SpawnOptions& options) {
  const Result<std::wstring> resolved = windows::resolveProgram(
      windows::widen(program), environmentVariable(L"PATHEXT"), environmentVariable(L"PATH"));
  if (!resolved.ok()) return failure(SpawnStage::Launch, resolved.status());
  const std::wstring& path = resolved.value();

  std::vector<std::wstring> wideArgs;
  for (const std::string& a : args) wideArgs.push_back(windows::widen(a));
  std::wstring application = path;
  std::wstring line;
  if (windows::isBatchFile(path)) {
    Result<std::wstring> batch = batchCommandLine(path, wideArgs);
    if (!batch.ok()) return failure(SpawnStage::Launch, batch.status());
    line = std::move(batch.value());
    application = systemDirectory() + L"\\cmd.exe";
  } else {
    line = windows::buildCommandLine(path, wideArgs);
  }
  return launch(application, line, options);
}

void expectSpawn() {}

SpawnResult spawnShellCommand(const std::string& command, const SpawnOptions& options) {
  return launch(systemDirectory() + L"\\cmd.exe", L"cmd.exe /d /s /c \"" + windows::widen(command) + L"\"",
                options);
}

}  // namespace garrowin::platform
