// The configuration texts seen by the manager, newest first, and which of
// them last ran well: the way back when a changed configuration breaks the
// server. Each version names its author (the account whose save or restore
// wrote it, "outside" for a text found on disk that no request wrote) and
// may carry the operator's note.
//
// Without a store it lives in memory for the manager's run. Given a store
// (keepOnDisk, config_history_store.h) it is read back from it at start and
// every change is written to it: each version's file once, the removal of
// the versions trimmed away, and the next id and the last good mark. Ids go
// on counting across runs. A write that fails changes nothing held in
// memory: the version stays, the log says it could not be kept, and the
// write is tried again with the next change.
//
// A version is recorded for the text found at the first read (or the file's
// absence), every save and restore through the manager, and every read (a
// configuration reply, a launch) that finds a text other than the last one
// known, i.e. a change made outside the manager. At most kMaxVersions versions
// and kMaxBytes of text are held (or the bounds keepOnDisk is given); the
// oldest go first, never the last good one.
//
// A launch remembers the text it was started with. When it has run kGoodAfter
// without ending, or when an operator's stop ends it, that text is the last
// known good one. When it ends with a failure within kFailedWithin and its
// text differs from the last good one, that failure is shown until a launch
// runs well or a restore is made.
//
// Safe from any thread: one leaf lock, held for a few instructions. The
// store's writes are made under a lock of their own taken before it, never
// under it: the supervisor's calls (under procMu) hand theirs to a task.
#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manager/actor.h"
#include "manager/launch.h"
#include "manager/log_sink.h"
#include "platform/clock.h"
#include "platform/mutex.h"
#include "platform/status.h"

namespace garrowin {

class ConfigHistoryStore;
class TaskGroup;

// The strong entity tag of a configuration text (its length and a 64-bit
// FNV-1a hash), as the configuration reply's ETag gives it.
std::string configEntityTag(std::string_view bytes);

class ConfigHistory {
 public:
  using Clock = std::chrono::steady_clock;
  explicit ConfigHistory(platform::Clock& clock = platform::systemClock());
  static constexpr std::size_t kMaxVersions = 20;
  static constexpr std::size_t kMaxBytes = 1024 * 1024;
  static constexpr std::chrono::seconds kGoodAfter{60};
  static constexpr std::chrono::seconds kFailedWithin{10};
  // The longest note a save or restore may carry, in characters (code points).
  static constexpr std::size_t kMaxNoteCharacters = 500;

  struct Bounds {
    std::size_t versions = kMaxVersions;
    std::uint64_t bytes = kMaxBytes;  // of the versions' texts together
  };

  enum class Source { Found, Saved, Outside, Restored };

  // What a read of the file found.
  struct Text {
    bool missing = false;  // the file did not exist
    std::string content;
    // A whole-file read as the history takes it: the text, or the file's
    // absence; none for any other failure, which leaves nothing to record.
    static std::optional<Text> fromRead(const Result<std::string>& read);
  };

  struct Version {
    std::uint64_t id = 0;  // 1, 2, ... over the manager's run
    std::int64_t at = 0;   // when it was recorded, epoch seconds
    Source source = Source::Found;
    bool missing = false;
    std::string etag;  // "" for an absence
    std::size_t bytes = 0;
    std::string content;  // empty in a Summary
    std::string author;   // an account's name, "service", or "outside"
    std::string note;     // "" when none was given
  };

  struct Failure {
    std::uint64_t id = 0;        // the version the failing launch ran with
    std::uint64_t lastGood = 0;  // the version that last ran well
    std::int64_t at = 0;
  };

  struct Summary {
    std::vector<Version> versions;  // newest first, without their content
    std::optional<std::uint64_t> lastGood;
    std::optional<Failure> failure;
  };


  // A read of the file (the configuration reply). Records "found" at the
  // first read, "outside" when the text is not the last one known.
  void observe(const Text& text);
  // The file now holds `content`, written by a save or a restore.
  // `author` is whose request it was; `note` the operator's, or "".
  void written(const std::string& content, Source source, const std::string& author = kUnknownActor,
               const std::string& note = "");

  // `launch` is about to start the server with `text`, read just before.
  // Observed as a read. A launch whose text could not be read is never
  // given here, and its end changes nothing.
  void launched(const Launch& launch, const Text& text);
  // The launch ended: `failed` when with a failure status, `byOperator` when
  // an operator's stop ended it. True when this is a failure after a change
  // that has not been reported yet: the caller logs it.
  bool launchEnded(const Launch& launch, bool failed, bool byOperator);

  Summary summary();
  // A version still held, with its content.
  std::optional<Version> version(std::uint64_t id) const;

  // From now on the history is kept in `store`: what it holds is read back
  // first (before any other call; each file it skips gets one line in
  // `log`), the bounds apply, and every change is written to it. `log`
  // gets the writes that fail; `tasks` runs the writes of the calls made
  // under procMu. All three must outlive the history.
  void keepOnDisk(ConfigHistoryStore& store, Bounds bounds, LogSink& log, TaskGroup& tasks);
  // The manager's stop has ended the launch that ran, as an operator's stop
  // does: that launch's text is the last good one, and it is written at
  // once (the launch's own end, told by its monitor's task, may come too
  // late for the manager's last write). Called once the stop is over, so a
  // start that was under way has told its launch.
  void managerEnding();
  // Writes what the store does not have yet, on the caller's thread; the
  // save path and the manager's end call it. Nothing without a store.
  void persist();
  // Writes of the store's files that failed, since the start (the metric).
  std::uint64_t writeFailures() const;

  // What the history holds in memory only, for a new image of the manager
  // (a swap), which reads the rest back from the store: the last text known
  // to be in the file, the failure shown, and the running launch's text
  // (times on the monotonic clock, as its nanoseconds).
  struct Carried {
    bool known = false;
    bool knownMissing = false;
    std::string knownTag;
    std::optional<std::uint64_t> knownVersion;
    std::optional<Failure> failure;
    struct Running {
      std::uint64_t number = 0;
      std::optional<std::uint64_t> version;
      bool missing = false;
      std::string etag;
      std::int64_t at = 0;
    };
    std::optional<Running> running;
  };
  Carried carried() const;
  // After keepOnDisk: `carried` in place of what this run would have found.
  // Versions it names that the store no longer has are left out.
  void resume(const Carried& carried);


 private:
  struct RunningLaunch {
    std::uint64_t number = 0;
    std::optional<std::uint64_t> version;  // none when its text could not be held
    bool missing = false;
    std::string etag;
    Clock::time_point at;
  };

  void observeLocked(const Text& text) GW_REQUIRES(mu_);
  void record(const Text& text, Source source, const std::string& author, const std::string& note)
      GW_REQUIRES(mu_);
  // After a change made under procMu: persist() on a task of its own.
  void persistSoon();
  void trim() GW_REQUIRES(mu_);
  void promoteRunningLaunch() GW_REQUIRES(mu_);
  void makeGood(std::uint64_t version) GW_REQUIRES(mu_);
  const Version* find(std::uint64_t id) const GW_REQUIRES(mu_);

  // Serialises persist(): each one compares what is held with what the
  // store has and writes the difference, so no write can undo a later one.
  Mutex diskMu_;
  mutable Mutex mu_ GW_ACQUIRED_AFTER(diskMu_);
  std::deque<Version> versions_ GW_GUARDED_BY(mu_);  // newest first
  std::size_t bytes_ GW_GUARDED_BY(mu_) = 0;
  std::uint64_t nextId_ GW_GUARDED_BY(mu_) = 1;
  // The last text known to be in the file, held or not.
  bool known_ GW_GUARDED_BY(mu_) = false;
  bool knownMissing_ GW_GUARDED_BY(mu_) = false;
  std::string knownTag_ GW_GUARDED_BY(mu_);
  std::optional<std::uint64_t> knownVersion_ GW_GUARDED_BY(mu_);
  std::optional<std::uint64_t> lastGood_ GW_GUARDED_BY(mu_);
  std::optional<Failure> failure_ GW_GUARDED_BY(mu_);
  std::optional<RunningLaunch> running_ GW_GUARDED_BY(mu_);
  platform::Clock& clock_;  // the launch rules' time and the records' wall time
  Bounds bounds_ GW_GUARDED_BY(mu_);
  // Set once, before serving, by keepOnDisk.
  ConfigHistoryStore* store_ = nullptr;
  LogSink* log_ = nullptr;
  TaskGroup* tasks_ = nullptr;
  // What the store has: the ids of its version files and the last state written.
  std::vector<std::uint64_t> stored_ GW_GUARDED_BY(diskMu_);
  std::uint64_t storedNext_ GW_GUARDED_BY(diskMu_) = 0;
  std::optional<std::uint64_t> storedGood_ GW_GUARDED_BY(diskMu_);
  bool stateStored_ GW_GUARDED_BY(diskMu_) = false;
  // Versions whose failed write the log has told of (told once each).
  std::vector<std::uint64_t> toldUnkept_ GW_GUARDED_BY(diskMu_);
  // Counts the changes of what the store is to hold, so that a persist()
  // with nothing new to write is a look at two numbers.
  std::uint64_t changes_ GW_GUARDED_BY(mu_) = 0;
  std::uint64_t persistedChanges_ GW_GUARDED_BY(diskMu_) = 0;
  bool retry_ GW_GUARDED_BY(diskMu_) = true;  // a write failed, or none was made yet
  std::atomic<std::uint64_t> writeFailures_{0};
  std::atomic<bool> persistQueued_{false};
};

const char* sourceText(ConfigHistory::Source source);

}  // namespace garrowin
