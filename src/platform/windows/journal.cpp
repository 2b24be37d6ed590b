// Windows has no journal on standard output; the event log is another
// matter (a service's).
#include "platform/journal.h"

namespace garrowin::platform {

bool stdoutIsJournal() { return false; }

// Never called: stdoutIsJournal() is false.
std::size_t writeStdoutNoWait(std::string_view text) { return text.size(); }

}  // namespace garrowin::platform
