// Asking the desktop to show a URL.
#pragma once
#include <string>

#include "platform/status.h"

namespace garrowin::platform {

// Runs the desktop's URL opener (xdg-open on Linux) with `url` and waits for
// it to finish so that no zombie remains. The opener is looked up only in
// absolute PATH entries, never in the current directory. NotFound when
// there is no opener; the opener's own failure is not known.
Status openUrl(const std::string& url);

}  // namespace garrowin::platform
