/*
 * Ends a reaped child's group in steps, each skipped once the group is gone.
 */
#include "supervisor/group_end.h"

#include "supervisor/child_record.h"

namespace garrowin {

bool endGroup(ChildRecord& record) {
  if (!record.process || !record.process->reaped()) return false;
  if (record.process->groupGone()) return true;
  // Counted from the interrupt: one sent 2 s ago leaves 3 s.
  const auto deadline = record.interrupt() + kGracePeriod;
  if (record.waitGroupGone(deadline, true)) return true;
  record.process->killGroup();
  return record.waitGroupGone(record.clock().now() + kKillSettle, false);
}

}  // namespace garrowin
