// The program's own command line.
#pragma once
#include <string>
#include <vector>

namespace garrowin::platform {

// The arguments after the program's name, in UTF-8. On Windows they are read
// from the wide command line: main's argv is in the ANSI code page there,
// which cannot hold every character.
std::vector<std::string> programArguments(int argc, char** argv);

}  // namespace garrowin::platform
