// The child record held in GUI::serverProc: what was launched and, once the
// launch succeeded, the running process.
//
// The record is created by the start procedure and shared with the child's
// monitor. Its program, args and process are written only by the start
// procedure under procMu, before the monitor exists, and are read-only
// afterwards. The exit notice has its own lock, so the monitor can post it
// while a stop procedure holds procMu and waits for it.
#pragma once
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/process.h"

namespace garrowin {

struct ChildRecord {
  std::string program;
  std::vector<std::string> args;
  std::shared_ptr<platform::Process> process;  // none when the launch failed

  // The child's process id; 0 when it was never launched.
  int pid() const { return process ? process->pid() : 0; }

  // True while a launched child has not been reaped yet.
  bool live() const;

  // Posted by the monitor once the child has been reaped.
  void noteExited();

  enum class GraceOutcome { Exited, Cut, TimedOut };
  // The stop's grace period: waits up to `limit` for the exit notice.
  // Returns at once when the child has already exited, and Cut when
  // cutGracePeriod() is called before the exit (or was called already).
  GraceOutcome waitGracePeriod(std::chrono::milliseconds limit);
  // Waits up to `limit` for the exit notice; true once the child has exited.
  bool waitExited(std::chrono::milliseconds limit);
  // Ends the grace period early, now or at its start.
  void cutGracePeriod();

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool exited_ = false;  // guarded by mu_
  bool cut_ = false;     // guarded by mu_
};

}  // namespace garrowin
