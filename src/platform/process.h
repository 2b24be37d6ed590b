// Child processes: launch in a new process group with the output on pipes,
// signal the group, wait for the exit, read the output.
//
// Thread use: one thread waits (waitUntilExited, then reap), any thread may
// signal or ask groupGone, and each OutputStream is read by one thread only. Descriptors are
// released when the last holder of the Process lets go, so nothing is
// closed while another thread may still read it.
#pragma once
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/io_outcome.h"
#include "platform/status.h"

namespace garrowin::platform {

struct ExitStatus {
  bool success = false;     // exited with status 0
  std::string description;  // "exit status 3", "terminated by signal 9 (Killed)"
};

class OutputStream {
 public:
  virtual ~OutputStream() = default;
  // Waits up to `timeoutMs` (negative: no limit) for bytes. Once the child has
  // been reaped it returns only what is immediately available and then Ended,
  // so a grandchild that keeps the pipe open cannot keep a reader waiting.
  virtual IoResult read(char* buffer, std::size_t capacity, int timeoutMs) = 0;
  // After a read that came to Held: the reader hands over the bytes of the
  // line it has not finished (`tail`) and waits until the hold is let go
  // (or the process is replaced); then it reads on as before.
  virtual void park(std::string_view tail) { (void)tail; }
};

// What a new image of the manager needs to carry on with a running child
// (platform/image_swap.h): its id, its two output pipes (bytes not yet read
// stay in them) and the line each reader had begun.
struct ChildHandover {
  int pid = 0;
  int outFd = -1;
  int errFd = -1;
  std::string outTail;
  std::string errTail;
};

// What names a child's group to the system, for sampling it
// (platform/resources.h): the group id, which is the child's pid, on POSIX;
// the Job Object that holds the tree on Windows, valid while its Process lives.
struct ProcessGroupRef {
  int leader = 0;
  void* job = nullptr;
};

class Process {
 public:
  virtual ~Process() = default;
  virtual int pid() const = 0;
  virtual ProcessGroupRef group() const = 0;
  virtual OutputStream& standardOutput() = 0;
  virtual OutputStream& standardError() = 0;

  // Blocks until the child has exited, without reaping it: the process id
  // stays reserved, so signalling the group can never hit a stranger.
  virtual void waitUntilExited() = 0;
  // Reaps the exited child (once; later calls return the same status) and
  // wakes the readers. Waits for the exit first if need be. The rest of the
  // group is left as it is: ending it is the caller's decision.
  virtual ExitStatus reap() = 0;
  // True once reap() has run.
  virtual bool reaped() const = 0;

  // True once the child has been reaped and no process is left in its
  // group. Members that lost their parent have been handed to this process
  // (see spawnProcess) and are reaped here once they have exited. Never
  // blocks: there is no event that tells that a group has emptied.
  virtual bool groupGone() = 0;

  // Interrupt (SIGINT) and forced kill (SIGKILL) of the whole process group:
  // the child and its group while it runs, what is left of the group after
  // the reap. Both do nothing once the group is gone, and return false
  // when nothing was signalled. A process that left the group (setsid) is
  // out of reach.
  virtual bool interruptGroup() = 0;
  virtual bool killGroup() = 0;

  // For a swap of the manager's image: no reap from now on (the exit's
  // waiter waits at the reap, so that a child that exits meanwhile is
  // reaped, with its status, by the next image), and both readers stopped
  // between two reads with all they read handed on. Fails, holding
  // nothing, when the child has been reaped already or a reader does not
  // stop within `limit`. Linux only (elsewhere it fails).
  virtual Result<ChildHandover> hold(std::chrono::milliseconds limit) {
    (void)limit;
    return Status::failed("a running child cannot be handed over on this system");
  }
  // The swap did not happen: the readers and the reap carry on.
  virtual void release() {}
};

// A child handed over by the last image of the manager: a Process as
// spawnProcess gives, whose readers begin with the handed-over tails.
// Linux only (elsewhere null).
std::shared_ptr<Process> adoptProcess(const ChildHandover& child);

enum class SpawnStage { StdoutPipe, StderrPipe, Launch };

// A spawn's outcome in the project's Result form: the process, or the
// Status that says why nothing runs (NotFound when the program does not
// exist, Unavailable when the system has no descriptor, process or memory
// to give now, Failed otherwise; the message is the system's own
// description, "Too many open files"). A failure also says which step it
// stopped at (failedAt, beside the Status: the message stays the system's
// and the caller names the step in its own words).
class [[nodiscard]] SpawnResult : public Result<std::shared_ptr<Process>> {
 public:
  SpawnResult(std::shared_ptr<Process> process) : Result(std::move(process)) {}  // NOLINT: a process is a success
  SpawnResult(SpawnStage stage, Status failure) : Result(std::move(failure)), failedAt_(stage) {}
  // Only when !ok().
  SpawnStage failedAt() const { return failedAt_; }

 private:
  SpawnStage failedAt_ = SpawnStage::Launch;
};

// Launches `program` with `args` in a new process group: standard input from
// the null device, standard output and standard error on two new pipes, the
// manager's environment and working directory, default signal dispositions
// and an empty signal mask, and no other descriptor of the manager.
// A `program` without a slash is looked up in the absolute PATH entries only.
// On Linux the child gets SIGINT when the manager dies (parent-death
// signal; children are created on one thread that lives as long as the
// process, because the signal follows the creating thread), and the manager
// is made a child subreaper, so that members of the child's group that lose
// their parent become its children and can be reaped (groupGone).
// A Process that is dropped without having been reaped kills its group and
// reaps the child, so that no child is left behind unwatched.
SpawnResult spawnProcess(const std::string& program, const std::vector<std::string>& args);

// A spawnProcess is on its way (a start was just asked for): on Linux the
// thread that creates the children, once the first spawn has started it,
// gets ready now, so that its wake-up does not add to the child's start.
// A hint only: nothing waits for it. Windows: nothing to do.
void expectSpawn();

// What one spawn adds to the manager's own environment: NAME=value pairs
// that this child alone gets (a NAME the manager has already is replaced
// for it; on Windows, where cmd.exe takes an empty variable for an undefined
// one, an empty value takes the name out). The manager's own environment is
// never changed, so no other child, the protection server included, sees them.
struct SpawnOptions {
  std::vector<std::pair<std::string, std::string>> environment;
};

// spawnProcess with `options`.
SpawnResult spawnProcess(const std::string& program, const std::vector<std::string>& args,
                         const SpawnOptions& options);

// Runs the operator's `command` text through the system's command
// interpreter, as spawnProcess runs a program (a group or job of its own,
// the output on pipes): "/bin/sh -c COMMAND" on POSIX, and on Windows
// "cmd.exe /d /s /c \"COMMAND\"" (cmd.exe from the system directory; /d: no
// AutoRun of the registry, /s: the outer quotes are taken off and the rest
// is read as it is). The text is the interpreter's to read: it is what the
// operator asked to run.
SpawnResult spawnShellCommand(const std::string& command, const SpawnOptions& options);

}  // namespace garrowin::platform
