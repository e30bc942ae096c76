// Freed memory given back (see freememory.h).
#include "platform/memory/freememory.h"

#include <malloc.h>

namespace fcplatform {

void ReturnFreeMemory() { ::malloc_trim(0); }

}  // namespace fcplatform
