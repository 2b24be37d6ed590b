// The upgrade in place (Linux): the manager executes the binary installed
// at its own path in its own process, and the new image takes the running
// protection server over, so that an upgrade never stops the protection.
//
// The old image (ManagerSwap::handleReload, then a task):
//   1. refuses, with the reason and nothing changed, while a start, a stop,
//      a restart (its pause too) or an event command is under way, while
//      another swap runs or the manager ends, and where no swap exists;
//   2. runs the installed binary once ("PATH --can-take-over N", N the
//      hand-over's version) and needs its "yes";
//   3. holds the supervision still (Supervisor::holdForSwap: no procedure,
//      no reap, the child's readers stopped between reads with their
//      unfinished lines) and the log (no line in or out; the log file's
//      queue written first), writes the Handover into a memfd and execs
//      the installed path with the command line it was started with and
//      "--take-over=STATE,IMAGE" (IMAGE: itself, opened for the way back);
//   4. if the exec fails, lets everything go and carries on: "kept".
// The new image, in main() before any thread: reads and checks the state;
// if it cannot, it execs the old image again (IMAGE) with the same state and
// "--take-over-refused=WHY", which resumes: "kept" with the reason. Never a
// fresh start while a child lives. Otherwise Run builds the manager around
// the state: the ring, the supervision and its child, the listener, the
// counts and the last outcome.
//
// A shutdown signal that comes during the swap stays pending (SwapGate) and
// is carried out by whichever image runs next.
#pragma once
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"
#include "http/router.h"
#include "manager/config_history.h"
#include "manager/event_hub.h"
#include "manager/tasks.h"
#include "http/server.h"
#include "platform/mutex.h"
#include "platform/signals.h"
#include "platform/status.h"
#include "supervisor/supervisor.h"

namespace garrowin {

struct GUI;
class LogFile;

// The hidden options of a swap (not in the usage text).
inline constexpr std::string_view kTakeOverOption = "--take-over=";           // STATE_FD,IMAGE_FD
inline constexpr std::string_view kTakeOverRefusedOption = "--take-over-refused=";  // WHY (the way back)
inline constexpr std::string_view kCanTakeOverOption = "--can-take-over";    // N: the check
// The version of the Handover's text; the supervision's image has its own.
inline constexpr int kHandoverVersion = 1;

struct ReloadOutcome {
  std::string result;  // "switched", "kept" or "refused"
  std::string reason;  // "" when switched
  std::string from, to;
  std::string time;  // as the log file stamps its lines
};

struct ReloadCounts {
  std::uint64_t switched = 0, kept = 0, refused = 0;
  std::uint64_t total() const { return switched + kept + refused; }
};

// Everything one image hands the next (and the next back, on the way back).
struct Handover {
  std::string fromVersion;    // the writer's version
  std::string toVersion;      // what the check said the installed binary is
  std::string installedPath;  // recorded at the first start
  int image = 1;              // images this process has run, the writer included
  int listener = -1;          // the panel's listening socket
  Supervisor::Handover supervision;
  std::uint64_t logVersion = 0;  // the ring's newest line's number
  std::vector<std::string> logLines;
  ConfigHistory::Carried configHistory;  // its in-memory part
  EventHub::Counts eventCommands;         // the metrics' counts
  std::uint64_t logFileDropped = 0;
  ReloadCounts counts;
  std::optional<ReloadOutcome> lastReload;
};

std::string writeHandover(const Handover& handover);
Result<Handover> readHandover(std::string_view text);

// The hidden options, taken out of `args` (the rest is the command line as
// given).
struct TakeOverArguments {
  bool takeOver = false;
  int stateFd = -1;
  int imageFd = -1;
  std::optional<std::string> refused;      // the way back: why the next image refused
  std::optional<std::string> canTakeOver;  // the check: the version asked about
  bool malformed = false;
};
TakeOverArguments takeOverArguments(std::vector<std::string>& args);

// The answer to "--can-take-over N" on `out`: "yes", or "no: WHY"; the exit status.
int answerCanTakeOver(const std::string& version, std::FILE* out);

// What Run is given in an image that took over: the state, and why the
// swap did not happen when this image is the old one back.
struct TakenOver {
  Handover state;
  std::optional<std::string> refused;
};

// In main(), before any thread exists: the last image's state, or the way
// back to it when this image cannot read or accept it (which returns only
// when even that exec failed: the error, for standard error). `argv0` and
// `args` are this image's command line without the hidden options.
Result<TakenOver> takeOver(const TakeOverArguments& given, const std::string& version, const std::string& argv0,
                           const std::vector<std::string>& args);

// Keeps a shutdown signal for the next image while a swap runs. The signal
// watcher asks deferSignal for each signal; a swap begins with begin() and,
// when it did not happen, ends with end().
class SwapGate {
 public:
  // False (and no swap) once a shutdown signal has come.
  bool begin();
  void end();
  // True when a swap runs: `signal` was sent again, to stay pending for
  // the next image, and this waited until the swap failed (the caller then
  // takes the signal again). False: no swap, none will begin.
  bool deferSignal(platform::ShutdownSignal signal);

 private:
  Mutex mu_;
  std::condition_variable ended_;  // with mu_
  bool swapping_ GW_GUARDED_BY(mu_) = false;
  bool ending_ GW_GUARDED_BY(mu_) = false;
};

// The swap's side of the running manager: GET /api/manager, POST
// /api/manager/reload and the swap itself.
class ManagerSwap {
 public:
  struct Parts {
    GUI& gui;
    Supervisor& supervisor;
    TaskGroup& tasks;
    ConfigHistory& history;
    EventHub& events;
    LogFile* logFile;  // null without --log-file
    SwapGate& gate;
  };
  struct Identity {
    std::string version;        // this image's
    std::string installedPath;  // where the next image is found
    std::vector<std::string> args;  // the command line after the program's name
    int image = 1;
    ReloadCounts counts;
    std::optional<ReloadOutcome> lastReload;
  };
  ManagerSwap(Parts parts, Identity identity);

  // The server whose listening socket is handed over, paused for the
  // swap; before the first request.
  void serving(http::Server& server) { server_ = &server; }

  void handleInfo(const http::Request& req, http::Response& res);
  void handleReload(const http::Request& req, http::Response& res);
  // `handler` for a route whose other methods than GET and HEAD change the
  // supervision or the configuration: while a swap runs they get 409 (what
  // they changed after the state was copied would be lost), and a swap
  // waits for those under way before it copies the state.
  http::Handler changing(http::Handler handler);

  ReloadCounts counts() const;
  const std::string& version() const { return identity_.version; }
  // Records an outcome (the count, the last one, the log's line).
  void outcome(const std::string& result, const std::string& reason, const std::string& from, const std::string& to);

 private:
  struct Installed {
    std::string identity;  // platform::fileIdentity of the path when asked
    std::string version;
    std::string error;
  };
  Installed installed();
  // The installed binary's version once it said yes.
  Result<std::string> check();
  void swap(const std::string& toVersion);

  Parts parts_;
  const Identity identity_;
  http::Server* server_ = nullptr;
  mutable Mutex mu_;
  bool reloading_ GW_GUARDED_BY(mu_) = false;
  int changing_ GW_GUARDED_BY(mu_) = 0;  // requests of changing() under way
  std::condition_variable changed_;      // with mu_: one of them ended
  ReloadCounts counts_ GW_GUARDED_BY(mu_);
  std::optional<ReloadOutcome> last_ GW_GUARDED_BY(mu_);
  Installed installed_ GW_GUARDED_BY(mu_);
};

// garrowin-gui --reload [--port N]: asks the manager on 127.0.0.1:`port` to
// switch, waits until the new image serves or the old one kept itself, and
// prints which. 0 when it switched, 1 when it was kept, refused or
// unreachable.
int reloadManager(const std::string& port, std::FILE* out, std::FILE* err);

}  // namespace garrowin
