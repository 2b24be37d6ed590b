// Text at the Windows boundary (not part of the platform interface): the
// manager keeps UTF-8 inside and speaks UTF-16 only to the W functions.
#pragma once
#include <string>

namespace garrowin::platform::windows {

std::wstring widen(const std::string& utf8);
std::string narrow(const std::wstring& utf16);

// The system's English text for error `code` (from FormatMessageW) without
// the trailing line break, e.g. "The system cannot find the file specified.".
std::string systemMessage(unsigned long code);

// "<op> <path>: <message>", the form every file failure is reported in.
std::string describe(const char* op, const std::string& path, unsigned long code);

// Errors that mean "the file is not there": file not found, path not found,
// network path not found.
bool isMissingError(unsigned long code);

}  // namespace garrowin::platform::windows
