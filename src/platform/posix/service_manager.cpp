// No service manager is spoken to yet.
#include "platform/service_manager.h"

namespace garrowin::platform {

void notifyReady() {}
void notifyStatus(const std::string&) {}
void notifyStopping() {}

}  // namespace garrowin::platform
