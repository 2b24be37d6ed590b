// A syntax check of a configuration text with a real YAML parser. The
// manager still treats the file as opaque: the check only informs the
// operator before a save, it never changes or refuses what is saved.
#pragma once
#include <string>
#include <string_view>

namespace garrowin::api {

struct YamlCheck {
  bool available = true;  // false where the build has no YAML parser
  bool valid = true;
  int line = 0;           // 1-based, where the parser stopped; 0 when valid
  int column = 0;         // 1-based
  std::string message;    // the parser's own words, e.g. "end of map not found"
};

// Parses every document in `text` without building them. Safe for any
// input: nesting is bounded by the parser, and nothing is thrown.
YamlCheck checkYaml(std::string_view text);

}  // namespace garrowin::api
