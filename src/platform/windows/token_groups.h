// The group test of an access token (not part of the platform interface;
// apart so that it can be tried on tokens a test makes).
#pragma once
#include <windows.h>

#include <vector>

#include "platform/groups.h"

namespace garrowin::platform::windows {

// Whether one of `groups` is among the groups of `token` (opened with
// TOKEN_QUERY), enabled, disabled or deny-only alike.
bool tokenInGroups(HANDLE token, const std::vector<Group>& groups);

}  // namespace garrowin::platform::windows
