#include "platform/system/HeapMemory.h"

#include <malloc.h>

namespace nimbret {

void returnFreeHeapMemory() noexcept {
    ::malloc_trim(0);
}

}  // namespace nimbret
