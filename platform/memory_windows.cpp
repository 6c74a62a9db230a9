// How the process's allocator treats large blocks, on Windows: the system heap already gives
// large blocks back to the system when they are freed, so there is nothing to set.
#include "platform/platform.h"

void return_large_blocks_to_system() {}
