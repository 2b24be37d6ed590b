// The configuration texts seen during this run of the manager, newest first,
// and which of them last ran well: the way back when a changed configuration
// breaks the server. Memory only; nothing is written to disk.
//
// A version is recorded for the text found at the first read (or the file's
// absence), every save and restore through the manager, and every read (a
// configuration reply, a launch) that finds a text other than the last one
// known, i.e. a change made outside the manager. At most kMaxVersions versions
// and kMaxBytes of text are held; the oldest go first, never the last good one.
//
// A launch remembers the text it was started with. When it has run kGoodAfter
// without ending, or when an operator's stop ends it, that text is the last
// known good one. When it ends with a failure within kFailedWithin and its
// text differs from the last good one, that failure is shown until a launch
// runs well or a restore is made.
//
// Safe from any thread: one leaf lock, held for a few instructions.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manager/launch.h"
#include "platform/clock.h"
#include "platform/mutex.h"
#include "platform/status.h"

namespace garrowin {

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
  void written(const std::string& content, Source source);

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


 private:
  struct RunningLaunch {
    std::uint64_t number = 0;
    std::optional<std::uint64_t> version;  // none when its text could not be held
    bool missing = false;
    std::string etag;
    Clock::time_point at;
  };

  void observeLocked(const Text& text) GW_REQUIRES(mu_);
  void record(const Text& text, Source source) GW_REQUIRES(mu_);
  void trim() GW_REQUIRES(mu_);
  void promoteRunningLaunch() GW_REQUIRES(mu_);
  void makeGood(std::uint64_t version) GW_REQUIRES(mu_);
  const Version* find(std::uint64_t id) const GW_REQUIRES(mu_);

  mutable Mutex mu_;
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
};

const char* sourceText(ConfigHistory::Source source);

}  // namespace garrowin
