#pragma once
// Handing freed heap memory back to the system. The C library keeps what a burst of
// connections freed for reuse, so a daemon that saw a flood stays at the flood's size; a
// periodic check gives it back once enough lies unused.

#include <cstddef>

namespace korvel {

// When more than keep bytes lie free in the heap, returns them to the system; answers the
// bytes that lay free (0 where the C library cannot tell).
size_t returnFreedMemory(size_t keep);

}  // namespace korvel
