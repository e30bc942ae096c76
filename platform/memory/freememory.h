// Memory that the process has freed, given back to the system.
//
// The C library keeps what a thread frees for that thread's later allocations (an arena per
// thread), and hands little of it back while other blocks stay in use beside it: a large
// document parsed and freed on one client's thread still counts in the process's resident
// memory when the next one is parsed on another thread. A program that has just freed a
// large amount asks for it to be given back, so that what it holds stays what it uses.
//
// Thread-safe. Giving back costs a walk over the free memory (tens of milliseconds for
// hundreds of MB) and the page faults of the next allocations there, so it is done on a
// thread of its own (ReturnFreeMemoryLater), and only once the free memory held has grown.
#pragma once

#include <cstdint>
#include <functional>

namespace fcplatform {

// Gives the free pages of every arena back to the system.
void ReturnFreeMemory();

// The free memory that the C library holds for later allocations, in bytes.
uint64_t HeldFreeMemory();

// Asks a thread of this module to give the free memory back (ReturnFreeMemory) when the
// free memory held is more than heldAbove bytes then; returns at once. Asks made while the
// thread is at work are served by its next look.
void ReturnFreeMemoryLater(uint64_t heldAbove);

// The name of that thread (top -H, /proc/<pid>/task/<tid>/comm). It starts at the first ask
// and lives as long as the process.
inline constexpr const char* kFreeMemoryThreadName = "mem-return";

// For tests: called before each giving back (ReturnFreeMemory), on the thread that gives it
// back (nullptr: none); and the number of times the thread of ReturnFreeMemoryLater gave
// memory back.
void SetFreeMemoryReturnHookForTests(std::function<void()> hook);
uint64_t FreeMemoryReturnsForTests();

}  // namespace fcplatform
