/*
 * Asks glibc how much heap lies free and trims the heap when that exceeds the caller's limit.
 */
#include "util/freed_memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace korvel {

size_t returnFreedMemory(size_t keep) {
#if defined(__GLIBC__)
  const struct mallinfo2 info = ::mallinfo2();
  const size_t idle = info.fordblks;
  if (idle > keep) ::malloc_trim(0);
  // Measured before the trim, whether or not one took place.
  return idle;
#else
  (void)keep;
  return 0;
#endif
}

}  // namespace korvel
