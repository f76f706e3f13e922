// The product's updater settings, whatever its backend.
#include "platform/updater.h"

namespace platform::backend {

// The product updates only from its compiled-in endpoints, key and the system's certificates.
UpdaterOverrides updater_overrides() { return {}; }

}  // namespace platform::backend
