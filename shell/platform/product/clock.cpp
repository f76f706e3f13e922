// The product's clock, whatever its backend: real time.
#include "platform/runtime.h"

namespace platform::backend {

std::shared_ptr<Clock> default_clock() { return std::make_shared<SteadyClock>(); }

}  // namespace platform::backend
