// The one thread that creates the manager's child processes (not part of the
// platform interface).
//
// On Linux a child's parent-death signal is sent when the thread that
// created it ends, not when the process does. So every supervised child is
// forked here, on a thread that never ends: the signal then comes exactly
// when the manager itself dies. The program serves it on its main thread
// (serveSpawnerHere, see platform/image_swap.h for why); elsewhere (tests
// that run the manager in their own process) a thread is started on first use.
#pragma once
#include <signal.h>
#include <sys/types.h>

namespace garrowin::platform::posix {

// What the new child runs between fork and exec. It must use only
// async-signal-safe calls and end in execve or _exit, never return. It may
// share the manager's memory until then (as after a vfork): it writes
// nothing but its own locals, and reads `plan` only.
using ChildSide = void (*)(const void* plan);

struct ForkResult {
  pid_t pid = -1;  // > 0 on success
  int error = 0;   // errno of the failed fork, or of the spawner thread's start
};

// Creates the child on the spawner thread; the child runs `childSide(plan)`.
// Blocks until the child exists, and where its memory is shared (every
// build but the sanitizers'), until it has exec'd or exited. Safe from any thread.
// The spawner thread blocks every signal, so a child begins with all
// signals blocked and can reset its dispositions before it takes any.
// Starting the spawner thread also makes this process a child subreaper:
// descendants that lose their parent are handed to it instead of to init,
// so what is left of a child's process group can be waited for and reaped.
ForkResult forkOnSpawner(ChildSide childSide, const void* plan);

// A fork is on its way: the spawner thread, if it runs already, wakes now
// and looks for it without sleeping (yielding its core to any thread that
// wants it) for up to a millisecond, so that its wake-up overlaps the
// caller's preparations instead of following them. Safe from any thread.
void expectFork();

// The signals whose disposition is not the default (caught or ignored), as
// the spawner read them just before the fork it is making, or while it
// looked out for an expected one (the manager sets its dispositions once,
// at its start, so a read some microseconds early is the same). For the
// child side, which then resets just these rather than every signal.
const sigset_t& changedDispositions();

// Serves the spawner on the calling thread from now on, forever: call it on
// the main thread before the first fork, and no spawner thread is started.
[[noreturn]] void serveSpawnerHere();

// Runs `fn(arg)` on the spawner's thread and returns its value, once no
// fork is under way: the image's exec (image_swap.h), which only that
// thread may make. Safe from any thread but the spawner's.
int runOnSpawner(int (*fn)(const void* arg), const void* arg);

}  // namespace garrowin::platform::posix
