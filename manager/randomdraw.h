// The manager's random numbers: job handles and client ids.
//
// Each draw gives 15 bits (0 to 32767), the range the handle and id formulas were made
// for, so "(draw << 16) + draw" and "draw * 4096 + draw" stay inside 31 bits. The
// generator is seeded once by the manager's factory (with the time) and may be seeded
// again by tests for repeatable sequences. Thread-safe.
#pragma once

#include <cstdint>

uint32_t gManagerDraw15();
void gManagerSeedRandom(uint32_t seed);
