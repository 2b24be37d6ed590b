// The journal as systemd connects a service's standard output to it: a
// stream whose lines may begin with a priority ("<4>"), which the journal
// keeps instead of the line's own time stamp.
//
// Any thread may call these.
#pragma once
#include <cstddef>
#include <string_view>

namespace garrowin::platform {

// Whether standard output is the journal: JOURNAL_STREAM ("device:inode")
// names the device and inode of descriptor 1. Always false on Windows.
bool stdoutIsJournal();

// Writes `text` to standard output without waiting for room, and returns how
// much of it went (all of it, or less when the journal is behind).
std::size_t writeStdoutNoWait(std::string_view text);

}  // namespace garrowin::platform
