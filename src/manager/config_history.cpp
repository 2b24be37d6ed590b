/*
 * Keeps recent configuration texts in memory and judges them by how launches with them end. Reads
 * and writes both end in record(), which updates the last known text and then trims the list.
 * launched() ties the running launch to that known version; launchEnded() or a later summary()
 * turns it into the last good one, or launchEnded() into a failure.
 */
#include "manager/config_history.h"

#include <cstdio>

#include "platform/clock.h"

namespace garrowin {

std::optional<ConfigHistory::Text> ConfigHistory::Text::fromRead(const Result<std::string>& read) {
  if (read.ok()) return Text{false, read.value()};
  if (read.status().notFound()) return Text{true, {}};
  return std::nullopt;
}

// An empty file gives "0-cbf29ce484222325" with its quotes, so its tag still differs from the
// empty tag of an absent file.
std::string configEntityTag(std::string_view bytes) {
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ull;
  }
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

void ConfigHistory::observe(const Text& text) {
  MutexLock lock(mu_);
  observeLocked(text);
}

void ConfigHistory::observeLocked(const Text& text) {
  if (!known_) {
    record(text, Source::Found);
  } else if (text.missing != knownMissing_ || (!text.missing && configEntityTag(text.content) != knownTag_)) {
    record(text, Source::Outside);
  }
}

void ConfigHistory::written(const std::string& content, Source source) {
  MutexLock lock(mu_);
  record(Text{false, content}, source);
  // A restore is the operator's answer to a failure: the notice has done its work.
  if (source == Source::Restored) failure_.reset();
}

void ConfigHistory::record(const Text& text, Source source) {
  known_ = true;
  knownMissing_ = text.missing;
  knownTag_ = text.missing ? "" : configEntityTag(text.content);
  // Cleared before the size check: a text too large to hold must not leave the previous version's
  // id behind, or a launch would be credited to the wrong text.
  knownVersion_.reset();
  // A text larger than the whole budget is known by its tag but not held.
  if (text.content.size() > kMaxBytes) return;
  Version v;
  v.id = nextId_++;
  v.at = clock_.epochSeconds();
  v.source = source;
  v.missing = text.missing;
  v.etag = knownTag_;
  v.content = text.missing ? std::string() : text.content;
  v.bytes = v.content.size();
  bytes_ += v.content.size();
  knownVersion_ = v.id;
  versions_.push_front(std::move(v));
  trim();
}

void ConfigHistory::trim() {
  while (versions_.size() > kMaxVersions || bytes_ > kMaxBytes) {
    // The oldest that is not the last good one; the newest only as the last resort.
    auto victim = versions_.end();
    // Walks from the oldest end and skips the last good version. With a last good text of 700 KiB
    // and a new one of 600 KiB, the others go first and then the new one itself, so knownVersion_
    // is reset below.
    for (auto it = versions_.end(); it != versions_.begin();) {
      --it;
      if (lastGood_ && it->id == *lastGood_) continue;
      victim = it;
      break;
    }
    if (victim == versions_.end()) break;
    if (knownVersion_ && *knownVersion_ == victim->id) knownVersion_.reset();
    bytes_ -= victim->content.size();
    versions_.erase(victim);
  }
}

const ConfigHistory::Version* ConfigHistory::find(std::uint64_t id) const {
  for (const Version& v : versions_)
    if (v.id == id) return &v;
  return nullptr;
}

void ConfigHistory::launched(const Launch& launch, const Text& text) {
  MutexLock lock(mu_);
  // Comes first, so that the known fields copied below describe the text of this launch.
  observeLocked(text);
  RunningLaunch l;
  l.number = launch.number;
  l.version = knownVersion_;
  l.missing = knownMissing_;
  l.etag = knownTag_;
  l.at = clock_.now();
  running_ = l;
}

// A version trimmed in the meantime is ignored: lastGood_ keeps pointing at one that is still
// held.
void ConfigHistory::makeGood(std::uint64_t version) {
  if (!find(version)) return;
  lastGood_ = version;
  failure_.reset();
}

void ConfigHistory::promoteRunningLaunch() {
  // No timer does this: a launch still running is promoted when a summary is asked for, and one
  // that ended is judged by launchEnded().
  if (running_ && running_->version && clock_.now() - running_->at >= kGoodAfter) makeGood(*running_->version);
}

bool ConfigHistory::launchEnded(const Launch& launch, bool failed, bool byOperator) {
  MutexLock lock(mu_);
  if (!running_ || running_->number != launch.number) return false;
  const RunningLaunch l = *running_;
  running_.reset();
  const auto ran = clock_.now() - l.at;
  // Length of run outweighs the exit status: a crash after 90 s still makes the text good, one
  // after 30 s changes neither lastGood_ nor failure_, and one after 5 s may count as a failure.
  if (byOperator || ran >= kGoodAfter) {
    if (l.version) makeGood(*l.version);
    return false;
  }
  if (!failed || ran >= kFailedWithin || !lastGood_ || !l.version) return false;
  const Version* good = find(*lastGood_);
  // Compared by text, not by id: the same content saved again gets a new id, yet its failure is
  // not due to a change.
  if (!good || (good->missing == l.missing && good->etag == l.etag)) return false;
  // A restart loop on the same version refreshes the failure's time but returns true only the
  // first time.
  const bool reported = failure_ && failure_->id == *l.version;
  failure_ = Failure{*l.version, *lastGood_, clock_.epochSeconds()};
  return !reported;
}

ConfigHistory::Summary ConfigHistory::summary() {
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
    s.versions.push_back(std::move(entry));
  }
  s.lastGood = lastGood_;
  s.failure = failure_;
  return s;
}

std::optional<ConfigHistory::Version> ConfigHistory::version(std::uint64_t id) const {
  MutexLock lock(mu_);
  // Copied under the lock, since the pointer from find() is good only until the next trim.
  if (const Version* v = find(id)) return *v;
  return std::nullopt;
}

}  // namespace garrowin
