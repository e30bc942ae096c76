// The library's zero-filling block allocator, under the list containers and text buffers.
#pragma once

#include <cstdint>

// A zero-filled block of (n + 8) rounded down to a multiple of 8 bytes (so at least n + 1
// bytes); null when n is 0x0FFFFFF8 or more or the allocation fails. Release with gFree.
void* gMalloc(uint32_t n);
// Releases a block of gMalloc; null is ignored.
void gFree(void* block);
