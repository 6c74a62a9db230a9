// How the process's allocator treats large blocks. A listing of a big folder allocates a few
// blocks of a megabyte or so (its entries, their sort scratch) and frees them at its end.
// glibc serves such blocks from the system and gives them back on free, but after the first
// such free it raises that threshold and serves later ones from per-thread heaps, which do not
// shrink: fifty workers that each answered a big listing would keep that memory for good.
#include <malloc.h>

#include "platform/platform.h"

void return_large_blocks_to_system() {
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
}
