/*
 * Holds the texts seen in the configuration file and judges from the launches which of them
 * worked. The reads, saves and launches given to it end in record(), which takes the next id, puts
 * the version at the front and trims the oldest; the end of a launch then moves the last good mark
 * or sets the failure shown. The lists and marks change under mu_, and changes_ counts what the
 * store has to follow. persist() copies what it needs under mu_ and writes without it. Because it
 * takes diskMu_ first, callers must have released mu_ before they call it.
 */
#include "manager/config_history.h"

#include <algorithm>
#include <cstdio>

#include "manager/config_history_store.h"
#include "manager/tasks.h"
#include "platform/clock.h"

namespace garrowin {

std::optional<ConfigHistory::Text> ConfigHistory::Text::fromRead(const Result<std::string>& read) {
  if (read.ok()) return Text{false, read.value()};
  if (read.status().notFound()) return Text{true, {}};
  return std::nullopt;
}

std::string configEntityTag(std::string_view bytes) {
  std::uint64_t h = 14695981039346656037ull;
  // The bytes are taken as unsigned, since a negative char would be sign-extended by the XOR and
  // give another hash.
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ull;
  }
  // The longest tag is 35 characters: two quotes, a dash and two numbers of 16 hex digits. An
  // empty text gives "0-cbf29ce484222325", quotes included.
  char text[48];
  std::snprintf(text, sizeof text, "\"%zx-%016llx\"", bytes.size(), static_cast<unsigned long long>(h));
  return text;
}

const char* sourceText(ConfigHistory::Source source) {
  switch (source) {
    case ConfigHistory::Source::Found: return "found";
    case ConfigHistory::Source::Saved: return "saved";
    case ConfigHistory::Source::Outside: return "outside";
    case ConfigHistory::Source::Restored: return "restored";
  }
  return "found";
}

ConfigHistory::ConfigHistory(platform::Clock& clock) : clock_(clock) {}

void ConfigHistory::keepOnDisk(ConfigHistoryStore& store, Bounds bounds, LogSink& log, TaskGroup& tasks) {
  Result<ConfigHistoryStore::Loaded> loaded = store.load();
  {
    MutexLock disk(diskMu_);
    MutexLock lock(mu_);
    store_ = &store;
    log_ = &log;
    tasks_ = &tasks;
    bounds_ = bounds;
    if (loaded.ok()) {
      ConfigHistoryStore::Loaded& l = loaded.value();
      // The ids of all versions read go in, also those that trim() drops below: persist() then
      // finds them stored but not held and removes their files.
      for (const Version& v : l.versions) stored_.push_back(v.id);
      nextId_ = std::max(nextId_, l.nextId);
      storedNext_ = l.nextId;
      storedGood_ = l.lastGood;
      stateStored_ = true;
      for (Version& v : l.versions) {
        bytes_ += v.content.size();
        versions_.push_back(std::move(v));
      }
      if (!versions_.empty()) {
        // The newest version is what the file held when the last run ended.
        const Version& newest = versions_.front();
        known_ = true;
        knownMissing_ = newest.missing;
        knownTag_ = newest.etag;
        knownVersion_ = newest.id;
      }
      // A mark whose version was not read back is dropped. It then differs from storedGood_, so
      // persist() writes the state again without it.
      if (l.lastGood && find(*l.lastGood)) lastGood_ = l.lastGood;
      trim();
    }
  }
  if (!loaded.ok()) {
    log.appendLog("ERROR: Configuration history: " + loaded.status().message() +
                  "; the history is kept in memory only");
    MutexLock lock(diskMu_);
    // With no store, persist() and persistSoon() return at once.
    store_ = nullptr;
    return;
  }
  for (const std::string& line : loaded.value().skipped) log.appendWarning(line);
  persist();
}

std::uint64_t ConfigHistory::writeFailures() const { return writeFailures_.load(); }

void ConfigHistory::managerEnding() {
  {
    MutexLock lock(mu_);
    if (running_ && running_->version) makeGood(*running_->version);
  }
  persist();
}

void ConfigHistory::persistSoon() {
  // One queued task is enough for many changes, as persist() writes whatever is held when it runs.
  if (!store_ || persistQueued_.exchange(true)) return;
  const Status started = tasks_->spawn([this] {
    // Cleared before the write, not after: a change made while persist() is writing then queues
    // another task instead of being left out.
    persistQueued_.store(false);
    persist();
  });
  // No thread: the next change, or the manager's end, writes it.
  if (!started.ok()) persistQueued_.store(false);
}

void ConfigHistory::persist() {
  if (!store_) return;
  MutexLock disk(diskMu_);
  // What is held now, against what the store has.
  std::vector<Version> unwritten;
  std::vector<std::uint64_t> held;
  std::uint64_t next;
  std::optional<std::uint64_t> good;
  std::uint64_t changes;
  {
    MutexLock lock(mu_);
    changes = changes_;
    // The counter is compared under mu_ together with the copying below, so the number stored at
    // the end belongs to exactly the lists that were written.
    if (changes == persistedChanges_ && !retry_) return;
    for (const Version& v : versions_) {
      held.push_back(v.id);
      if (std::find(stored_.begin(), stored_.end(), v.id) == stored_.end()) unwritten.push_back(v);
    }
    next = nextId_;
    good = lastGood_;
  }
  std::vector<std::string> failures;
  const std::uint64_t failuresBefore = writeFailures_.load();
  // From the back, so the oldest is written first. The state follows the versions, so its last
  // good mark is not written ahead of the attempt to write that version.
  for (auto it = unwritten.rbegin(); it != unwritten.rend(); ++it) {
    const Status written = store_->writeVersion(*it);
    if (written.ok()) {
      stored_.push_back(it->id);
      continue;
    }
    writeFailures_.fetch_add(1);
    // The write is tried each time, but the log hears of it once per version.
    if (std::find(toldUnkept_.begin(), toldUnkept_.end(), it->id) != toldUnkept_.end()) continue;
    toldUnkept_.push_back(it->id);
    failures.push_back("Configuration history: version " + std::to_string(it->id) +
                       " could not be kept on disk (" + written.message() + "); it is held in memory only");
  }
  for (auto it = stored_.begin(); it != stored_.end();) {
    if (std::find(held.begin(), held.end(), *it) != held.end()) {
      ++it;
      continue;
    }
    if (const Status removed = store_->removeVersion(*it); !removed.ok()) {
      writeFailures_.fetch_add(1);
      ++it;  // tried again with the next change
      continue;
    }
    it = stored_.erase(it);
  }
  if (!stateStored_ || next != storedNext_ || good != storedGood_) {
    const Status written = store_->writeState(next, good);
    if (written.ok()) {
      stateStored_ = true;
      storedNext_ = next;
      storedGood_ = good;
    } else {
      writeFailures_.fetch_add(1);
    }
  }
  // The count as it was at the copy, not the present one: a change made during the writes leaves
  // the two different, and the next persist() takes it up.
  persistedChanges_ = changes;
  retry_ = writeFailures_.load() != failuresBefore;
  for (const std::string& line : failures) log_->appendWarning(line);
}

void ConfigHistory::observe(const Text& text) {
  {
    MutexLock lock(mu_);
    observeLocked(text);
  }
  persist();
}

// Decides whether a read is news. Two absences in a row record nothing, and neither does a text
// with the known tag. A file that vanishes, comes back or has other bytes gives an outside
// version.
void ConfigHistory::observeLocked(const Text& text) {
  if (!known_) {
    record(text, Source::Found, kOutsideAuthor, "");
  } else if (text.missing != knownMissing_ || (!text.missing && configEntityTag(text.content) != knownTag_)) {
    record(text, Source::Outside, kOutsideAuthor, "");
  }
}

// Records without comparing, so a save of the same bytes still makes a version with its own author
// and note.
void ConfigHistory::written(const std::string& content, Source source, const std::string& author,
                            const std::string& note) {
  {
    MutexLock lock(mu_);
    record(Text{false, content}, source, author, note);
    // A restore is the operator's answer to a failure: the notice has done its work.
    if (source == Source::Restored) failure_.reset();
  }
  persist();
}

// Makes `text` the known one and, when it fits, the newest version. The known fields are set even
// when the text is too large, or each later read of it would look like another change from
// outside.
void ConfigHistory::record(const Text& text, Source source, const std::string& author, const std::string& note) {
  known_ = true;
  knownMissing_ = text.missing;
  knownTag_ = text.missing ? "" : configEntityTag(text.content);
  knownVersion_.reset();
  // A text larger than the whole budget is known by its tag but not held.
  if (text.content.size() > bounds_.bytes) return;
  Version v;
  v.id = nextId_++;
  v.at = clock_.epochSeconds();
  v.source = source;
  v.missing = text.missing;
  v.etag = knownTag_;
  v.content = text.missing ? std::string() : text.content;
  v.bytes = v.content.size();
  v.author = author;
  v.note = note;
  bytes_ += v.content.size();
  knownVersion_ = v.id;
  versions_.push_front(std::move(v));
  ++changes_;
  trim();
}

void ConfigHistory::trim() {
  // With versions 9, 8 and 7, a bound of two and 7 the last good one, 8 goes. When only the last
  // good one is left the loop stops, even if a bound is still passed.
  while (versions_.size() > bounds_.versions || bytes_ > bounds_.bytes) {
    // The oldest that is not the last good one; the newest only as the last resort.
    auto victim = versions_.end();
    for (auto it = versions_.end(); it != versions_.begin();) {
      --it;
      if (lastGood_ && it->id == *lastGood_) continue;
      victim = it;
      break;
    }
    if (victim == versions_.end()) break;
    // The text stays known by its tag, but a launch started with it will have no version to mark.
    if (knownVersion_ && *knownVersion_ == victim->id) knownVersion_.reset();
    bytes_ -= victim->content.size();
    versions_.erase(victim);
    ++changes_;
  }
}

const ConfigHistory::Version* ConfigHistory::find(std::uint64_t id) const {
  for (const Version& v : versions_)
    if (v.id == id) return &v;
  return nullptr;
}

// Observing first makes knownVersion_ the version of the text this launch runs with. The fields
// are copied because a later save moves the known ones while the server still runs on the old
// text.
void ConfigHistory::launched(const Launch& launch, const Text& text) {
  {
    MutexLock lock(mu_);
    observeLocked(text);
    RunningLaunch l;
    l.number = launch.number;
    l.version = knownVersion_;
    l.missing = knownMissing_;
    l.etag = knownTag_;
    l.at = clock_.now();
    running_ = l;
  }
  persistSoon();
}

// A version trimmed since its launch cannot become the mark, so lastGood_ names one that is held.
// The failure shown is cleared even when the mark does not move.
void ConfigHistory::makeGood(std::uint64_t version) {
  if (!find(version)) return;
  if (lastGood_ != version) ++changes_;
  lastGood_ = version;
  failure_.reset();
}

void ConfigHistory::promoteRunningLaunch() {
  if (running_ && running_->version && clock_.now() - running_->at >= kGoodAfter) makeGood(*running_->version);
}

// `later` is declared before the lock and so destroyed after it: persistSoon() runs with mu_
// released, on each way out.
bool ConfigHistory::launchEnded(const Launch& launch, bool failed, bool byOperator) {
  // The last good mark it may set goes to the store too.
  struct Later {
    ConfigHistory& h;
    ~Later() { h.persistSoon(); }
  } later{*this};
  MutexLock lock(mu_);
  // The end of an earlier launch, told after the next one began, must not be judged by the newer
  // one's text and time.
  if (!running_ || running_->number != launch.number) return false;
  const RunningLaunch l = *running_;
  running_.reset();
  const auto ran = clock_.now() - l.at;
  if (byOperator || ran >= kGoodAfter) {
    if (l.version) makeGood(*l.version);
    return false;
  }
  // A failure after 5 s counts here; one after 30 s gives neither a failure nor a good mark.
  if (!failed || ran >= kFailedWithin || !lastGood_ || !l.version) return false;
  const Version* good = find(*lastGood_);
  // Compared by text, not by id: when version 5 holds the same bytes as the good version 3, the
  // change is not to blame.
  if (!good || (good->missing == l.missing && good->etag == l.etag)) return false;
  // A server that keeps failing with one version is reported once, while the time shown moves on
  // with each failure.
  const bool reported = failure_ && failure_->id == *l.version;
  failure_ = Failure{*l.version, *lastGood_, clock_.epochSeconds()};
  return !reported;
}

ConfigHistory::Carried ConfigHistory::carried() const {
  MutexLock lock(mu_);
  Carried c;
  c.known = known_;
  c.knownMissing = knownMissing_;
  c.knownTag = knownTag_;
  c.knownVersion = knownVersion_;
  c.failure = failure_;
  if (running_) {
    c.running = Carried::Running{running_->number, running_->version, running_->missing, running_->etag,
                                 std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     running_->at.time_since_epoch())
                                     .count()};
  }
  return c;
}

// Replaces what keepOnDisk() took from the newest version, which may not be the last known text:
// one too large to hold has a tag but no version. Ids are checked against the versions held now.
void ConfigHistory::resume(const Carried& c) {
  MutexLock lock(mu_);
  auto held = [this](const std::optional<std::uint64_t>& id) {
    return id && find(*id) ? id : std::optional<std::uint64_t>();
  };
  known_ = c.known;
  knownMissing_ = c.knownMissing;
  knownTag_ = c.knownTag;
  knownVersion_ = held(c.knownVersion);
  if (c.failure && find(c.failure->id)) failure_ = c.failure;
  if (c.running) {
    RunningLaunch l;
    l.number = c.running->number;
    l.version = held(c.running->version);
    l.missing = c.running->missing;
    l.etag = c.running->etag;
    l.at = Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(c.running->at)));
    running_ = l;
  }
}

// A launch still running becomes good only when somebody asks, so this call may move the mark. It
// is then written on the caller's thread, after the lock is released.
ConfigHistory::Summary ConfigHistory::summary() {
  struct Later {
    ConfigHistory& h;
    ~Later() { h.persist(); }
  } later{*this};
  MutexLock lock(mu_);
  promoteRunningLaunch();
  Summary s;
  s.versions.reserve(versions_.size());
  for (const Version& v : versions_) {
    Version entry;  // without its text
    entry.id = v.id;
    entry.at = v.at;
    entry.source = v.source;
    entry.missing = v.missing;
    entry.etag = v.etag;
    entry.bytes = v.bytes;
    entry.author = v.author;
    entry.note = v.note;
    s.versions.push_back(std::move(entry));
  }
  s.lastGood = lastGood_;
  s.failure = failure_;
  return s;
}

// Gives a copy, as the pointer from find() holds only while mu_ is held.
std::optional<ConfigHistory::Version> ConfigHistory::version(std::uint64_t id) const {
  MutexLock lock(mu_);
  if (const Version* v = find(id)) return *v;
  return std::nullopt;
}

}  // namespace garrowin
