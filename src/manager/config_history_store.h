// The configuration history's files: a directory beside the configuration
// (config.yaml.history, mode 0700), one file per version (N.version, mode
// 0600: they hold the configuration's secrets) and one for the next id and
// the last good mark (state). Each file is written whole through a
// temporary file, flushed and renamed (platform::writeFileAtomically), so a
// crash or a full disk leaves the old file or the new one, never a mix.
//
// A version's file: a head of "key value" lines, a blank line, the note's
// bytes and the text's bytes (their lengths are in the head), then a line
// "end <tag>" with the entity tag of everything before it. A file whose
// name, head, lengths or tag do not match is skipped when the directory is
// read, with a line that says why, and left where it is.
//
// Not synchronised: ConfigHistory calls it under its own disk lock.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "manager/config_history.h"
#include "platform/status.h"

namespace garrowin {

class ConfigHistoryStore {
 public:
  // The history of the configuration at `configPath`: `configPath` + ".history".
  static std::string directoryFor(const std::string& configPath);

  explicit ConfigHistoryStore(std::string directory);
  const std::string& directory() const { return dir_; }

  struct Loaded {
    std::vector<ConfigHistory::Version> versions;  // newest first
    std::optional<std::uint64_t> lastGood;          // as the state file says
    std::uint64_t nextId = 1;                       // above every id found
    std::vector<std::string> skipped;               // one line for each file skipped
  };
  // Makes the directory when it is missing (0700) and reads what it holds.
  // Fails only when the directory cannot be made or read.
  Result<Loaded> load();

  Status writeVersion(const ConfigHistory::Version& version);
  Status removeVersion(std::uint64_t id);
  Status writeState(std::uint64_t nextId, std::optional<std::uint64_t> lastGood);

  // The bytes of a version's file and of a state file (for the tests and
  // the bench), and the readers the load uses.
  static std::string versionFile(const ConfigHistory::Version& version);
  static Result<ConfigHistory::Version> parseVersion(const std::string& bytes);

 private:
  std::string pathOf(std::uint64_t id) const;

  std::string dir_;
};

}  // namespace garrowin
