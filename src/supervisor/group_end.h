// How a child's process group ends, as a service manager ends a control
// group: the interrupt, a grace period from it, then the kill.
#pragma once
#include <chrono>

namespace garrowin {

struct ChildRecord;

// From the interrupt to the kill.
inline constexpr std::chrono::milliseconds kGracePeriod{5000};
// A killed process is normally gone within microseconds; nothing is taken
// for gone before it is, so that a following start never overlaps it.
inline constexpr std::chrono::milliseconds kKillSettle{2000};

// Once the child has been reaped: what is left of its group gets the
// interrupt (unless a stop has sent it already), the rest of the grace
// period measured from that interrupt (cut short by cutGracePeriod), and
// then the kill. True once the whole group is gone; false when the child
// has not been reaped or something of the group outlived the kill by
// kKillSettle. Safe to run from several threads at once on one record.
bool endGroup(ChildRecord& record);

}  // namespace garrowin
