// The protection server's life cycle. Each procedure runs on a background
// task of its own and reports its outcome only through log lines and the
// status; nothing is returned to the caller.
//
// The slot (GUI::serverProc) holds at most one live child: a start that finds
// one launches nothing, and a monitor sets "stopped" only while the slot is
// empty or still holds its own child. When a child ends, by a stop or by
// itself, what is left of its process group gets the interrupt, the rest of
// the 5-second grace period and then the kill; the slot is free only when
// the whole group is gone, and a start waits for that (holding procMu).
// With the keep-running switch on (GUI::supervision), a child that ends by
// itself with a failure is started again by its monitor after the back-off,
// with the start procedure's lines, unless an operator request, the switch
// or the shutdown cancels it first.
// An exception in a procedure ends that procedure: "ERROR: ..." and status
// "error".
#pragma once

namespace garrowin {

struct GUI;

// Finds the protection server beside the manager, launches it with
// "--config" and the configuration path, and starts its two output readers
// and its monitor. Holds procMu throughout.
void startServer(GUI& gui);

// Interrupts the child's process group, waits up to 5 seconds from the
// interrupt for the child's exit and then for the rest of the group,
// otherwise kills the group; then status "stopped" and dev mode off (no
// reader of that child can set it again). Holds procMu throughout.
void stopServer(GUI& gui);

// Stop, a 1-second pause holding nothing, status "starting", start.
void restartServer(GUI& gui);

// For the manager's own end: no child may be launched from now on; a running
// child is stopped as by stopServer.
void shutdownServer(GUI& gui);

// During a shutdown's grace period: kill the child's group at once.
void forceKillNow(GUI& gui);

// The process id of the child in the slot until its end has been reported;
// 0 when there is none. Waits while a start or stop procedure runs.
int reportedChildPid(GUI& gui);

}  // namespace garrowin
