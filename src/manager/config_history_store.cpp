/*
 * Turns versions and the history's state into files of one directory and reads them back with
 * checks. Each file is a head of "key value" lines under a magic line, closed by a line with the
 * tag of the bytes before it; a version's note and content follow its head, measured by the
 * lengths given there. load() makes the directory, tests each file and passes over those that fail
 * with a reason, so one damaged file does not cost the others. There is no lock here:
 * ConfigHistory calls load() before the writes and makes those one at a time under its diskMu_.
 */
#include "manager/config_history_store.h"

#include <algorithm>
#include <charconv>
#include <string_view>

#include "platform/append_file.h"
#include "platform/files.h"

namespace garrowin {
namespace {

constexpr std::string_view kVersionMagic = "garrowin-config-version 1";
constexpr std::string_view kStateMagic = "garrowin-config-history 1";
constexpr std::string_view kVersionSuffix = ".version";
constexpr const char* kStateName = "state";

// Takes a whole text of decimal digits or nothing: "12" gives 12, while "", "12x", "-1" and a
// number past 64 bits give none.
std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// A value in a head line never holds a line break.
std::string oneLine(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  std::replace(text.begin(), text.end(), '\r', ' ');
  return text;
}

// The body with its closing "end <tag>" line.
std::string sealed(std::string body) {
  const std::string tag = configEntityTag(body);
  body += "end ";
  body += tag;
  body += '\n';
  return body;
}

// The body of a sealed file, or why it is not one.
Result<std::string_view> unsealed(std::string_view bytes) {
  if (bytes.empty() || bytes.back() != '\n') return Status::failed("cut short");
  const std::size_t at = bytes.rfind("end ", bytes.size() - 1);
  if (at == std::string_view::npos || (at > 0 && bytes[at - 1] != '\n')) return Status::failed("cut short");
  const std::string_view body = bytes.substr(0, at);
  // Five characters are left out of the length: the four of "end " and the final line break.
  const std::string_view tag = bytes.substr(at + 4, bytes.size() - at - 5);
  if (tag != configEntityTag(body)) return Status::failed("its check does not match its bytes");
  return body;
}

// Reads the "key value" lines of a head up to its blank line; `at` moves past it.
struct Head {
  // The fields are views into the file's bytes, which must outlive the Head. When a key comes
  // twice, get() gives the first.
  std::vector<std::pair<std::string_view, std::string_view>> fields;
  std::optional<std::string_view> get(std::string_view key) const {
    for (const auto& [k, v] : fields)
      if (k == key) return v;
    return std::nullopt;
  }
};

// The first line must be exactly the magic, version number included, so a file of another format
// is refused before its fields are read. For a version file, `at` ends at the first byte of the
// note.
Result<Head> readHead(std::string_view body, std::string_view magic, std::size_t& at) {
  Head head;
  bool first = true;
  for (;;) {
    const std::size_t end = body.find('\n', at);
    if (end == std::string_view::npos) {
      if (first) return Status::failed("not a file of the history");
      break;
    }
    const std::string_view line = body.substr(at, end - at);
    at = end + 1;
    if (first) {
      if (line != magic) return Status::failed("not a file of the history");
      first = false;
      continue;
    }
    if (line.empty()) break;
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) {
      head.fields.emplace_back(line, std::string_view());
    } else {
      head.fields.emplace_back(line.substr(0, space), line.substr(space + 1));
    }
  }
  return head;
}

std::optional<ConfigHistory::Source> sourceNamed(std::string_view name) {
  for (auto s : {ConfigHistory::Source::Found, ConfigHistory::Source::Saved, ConfigHistory::Source::Outside,
                 ConfigHistory::Source::Restored})
    if (name == sourceText(s)) return s;
  return std::nullopt;
}

}  // namespace

std::string ConfigHistoryStore::directoryFor(const std::string& configPath) { return configPath + ".history"; }

ConfigHistoryStore::ConfigHistoryStore(std::string directory) : dir_(std::move(directory)) {}

std::string ConfigHistoryStore::pathOf(std::uint64_t id) const {
  return platform::joinPath(dir_, std::to_string(id) + std::string(kVersionSuffix));
}

// The note and the content go in as they are, line breaks included, since their lengths in bytes
// tell where each one ends. Only the author has to fit on a line of the head.
std::string ConfigHistoryStore::versionFile(const ConfigHistory::Version& v) {
  std::string body;
  body.reserve(v.content.size() + v.note.size() + 256);
  body += kVersionMagic;
  body += "\nid " + std::to_string(v.id);
  body += "\nat " + std::to_string(v.at);
  body += "\nsource ";
  body += sourceText(v.source);
  body += "\nauthor " + oneLine(v.author);
  body += "\nmissing ";
  body += v.missing ? "1" : "0";
  body += "\nnote-bytes " + std::to_string(v.note.size());
  body += "\ncontent-bytes " + std::to_string(v.content.size());
  body += "\n\n";
  body += v.note;
  body += v.content;
  return sealed(std::move(body));
}

// The checks go from the outside in: the closing tag, the magic, the fields, the lengths. A
// version is filled only once they have all passed.
Result<ConfigHistory::Version> ConfigHistoryStore::parseVersion(const std::string& bytes) {
  const Result<std::string_view> body = unsealed(bytes);
  if (!body.ok()) return body.status();
  std::size_t at = 0;
  const Result<Head> head = readHead(body.value(), kVersionMagic, at);
  if (!head.ok()) return head.status();
  const Head& h = head.value();
  ConfigHistory::Version v;
  const auto id = number(h.get("id").value_or(""));
  const auto when = h.get("at");
  const auto source = sourceNamed(h.get("source").value_or(""));
  const auto author = h.get("author");
  const auto missing = h.get("missing");
  const auto noteBytes = number(h.get("note-bytes").value_or(""));
  const auto contentBytes = number(h.get("content-bytes").value_or(""));
  std::int64_t seconds = 0;
  const bool timeRead = when && std::from_chars(when->data(), when->data() + when->size(), seconds).ec == std::errc();
  // Id 0 is refused because ids count from 1. A field that is absent fails like one that cannot be
  // read, while unknown fields are ignored.
  if (!id || *id == 0 || !timeRead || !source || !author || !missing || (*missing != "0" && *missing != "1") ||
      !noteBytes || !contentBytes)
    return Status::failed("its head is damaged");
  const std::size_t left = body.value().size() - at;
  // The two lengths must use up the rest exactly: with 25 bytes left, a note of 5 needs a content
  // of 20. The note is compared first, so that the subtraction cannot wrap below zero.
  if (*noteBytes > left || *contentBytes != left - *noteBytes) return Status::failed("its length does not match");
  v.id = *id;
  v.at = seconds;
  v.source = *source;
  v.author = std::string(*author);
  v.missing = *missing == "1";
  v.note = std::string(body.value().substr(at, *noteBytes));
  v.content = std::string(body.value().substr(at + *noteBytes));
  v.bytes = v.content.size();
  // Worked out from the content rather than stored, so it compares directly with the tag of a
  // later read of the configuration file.
  v.etag = v.missing ? "" : configEntityTag(v.content);
  return v;
}

// Fails only when the directory cannot be made or listed. An empty one gives no versions and next
// id 1.
Result<ConfigHistoryStore::Loaded> ConfigHistoryStore::load() {
  if (const Status made = platform::makePrivateDirectory(dir_); !made.ok()) return made;
  const Result<std::vector<std::string>> names = platform::listDirectory(dir_);
  if (!names.ok()) return names.status();
  Loaded loaded;
  std::uint64_t highest = 0;
  std::optional<std::uint64_t> stateNext;
  auto skip = [&](const std::string& name, const std::string& why) {
    loaded.skipped.push_back("Configuration history: skipped " + platform::joinPath(dir_, name) + ": " + why);
  };
  for (const std::string& name : names.value()) {
    const std::string path = platform::joinPath(dir_, name);
    const bool isState = name == kStateName;
    // The name must have a number before the suffix: "7.version" passes, ".version" and
    // "old.version" do not.
    const bool isVersion = name.size() > kVersionSuffix.size() && name.ends_with(kVersionSuffix) &&
                           number(std::string_view(name).substr(0, name.size() - kVersionSuffix.size()));
    if (!isState && !isVersion) {
      skip(name, "not a file of the history");
      continue;
    }
    const Result<std::string> bytes = platform::readWholeFile(path);
    if (!bytes.ok()) {
      skip(name, bytes.status().message());
      continue;
    }
    if (isState) {
      const Result<std::string_view> body = unsealed(bytes.value());
      std::size_t at = 0;
      // A failed seal is carried on as a failed head, so that one test below covers both and the
      // skip line still gives the first reason.
      const Result<Head> head = body.ok() ? readHead(body.value(), kStateMagic, at) : Result<Head>(body.status());
      const auto next = head.ok() ? number(head.value().get("next").value_or("")) : std::nullopt;
      const auto good = head.ok() ? head.value().get("last-good") : std::nullopt;
      if (!head.ok() || !next || !good || (*good != "none" && !number(*good))) {
        skip(name, head.ok() ? "its head is damaged" : head.status().message());
        continue;
      }
      stateNext = *next;
      // Not checked against the versions here, as they may not have been read yet; keepOnDisk()
      // drops a mark that names none of them.
      if (*good != "none") loaded.lastGood = number(*good);
      continue;
    }
    Result<ConfigHistory::Version> v = parseVersion(bytes.value());
    if (!v.ok()) {
      skip(name, v.status().message());
      continue;
    }
    // Catches a copied or renamed file, and "007.version" as well. As names in a directory differ,
    // no two loaded versions can share an id, and pathOf() leads back to the file each one came
    // from.
    if (name != std::to_string(v.value().id) + std::string(kVersionSuffix)) {
      skip(name, "its name does not match its id");
      continue;
    }
    highest = std::max(highest, v.value().id);
    loaded.versions.push_back(std::move(v.value()));
  }
  // The order of the listing is not relied on: the history takes the first version as the newest.
  std::sort(loaded.versions.begin(), loaded.versions.end(),
            [](const ConfigHistory::Version& a, const ConfigHistory::Version& b) { return a.id > b.id; });
  // The larger of the two keeps ids from being used again. With 7 the highest file and a state of
  // 12, the next is 12, as 8 to 11 were given out and removed; without a state file it is 8.
  loaded.nextId = std::max(highest + 1, stateNext.value_or(1));
  return loaded;
}

Status ConfigHistoryStore::writeVersion(const ConfigHistory::Version& version) {
  return platform::writeFileAtomically(pathOf(version.id), versionFile(version));
}

Status ConfigHistoryStore::removeVersion(std::uint64_t id) {
  const Status removed = platform::removeFile(pathOf(id));
  // A file already gone counts as removed. Otherwise persist() would keep its id and try again
  // with each change.
  return removed.notFound() ? Status() : removed;
}

Status ConfigHistoryStore::writeState(std::uint64_t nextId, std::optional<std::uint64_t> lastGood) {
  std::string body(kStateMagic);
  body += "\nnext " + std::to_string(nextId);
  // The line is written even without a mark, as "none", because load() takes a state file lacking
  // it for damaged.
  body += "\nlast-good " + (lastGood ? std::to_string(*lastGood) : std::string("none"));
  body += "\n\n";
  return platform::writeFileAtomically(platform::joinPath(dir_, kStateName), sealed(std::move(body)));
}

}  // namespace garrowin
