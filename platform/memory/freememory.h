// Memory that the process has freed, given back to the system.
//
// The C library keeps what a thread frees for that thread's later allocations (an arena per
// thread), and hands little of it back while other blocks stay in use beside it: a large
// document parsed and freed on one client's thread still counts in the process's resident
// memory when the next one is parsed on another thread. A program that has just freed a
// large amount asks for it to be given back, so that what it holds stays what it uses.
//
// Thread-safe; costs a walk over the free memory (a few milliseconds for hundreds of MB).
#pragma once

namespace fcplatform {

// Gives the free pages of every arena back to the system.
void ReturnFreeMemory();

}  // namespace fcplatform
