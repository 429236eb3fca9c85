/*
 * Turns the real-time clock's seconds and nanoseconds into a Date through the Unix-seconds
 * conversion.
 */
#include "platform/foundation/Date.h"

#include <time.h>

namespace nimbret {

Date Date::now() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return fromUnixSeconds(static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9);
}

}  // namespace nimbret
