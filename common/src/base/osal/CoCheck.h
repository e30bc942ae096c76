// CO_CHECK: the Conduit library's always-on guard against misuse.
//
// Unlike assert(), it stays in every build type (NDEBUG included): a broken contract
// (a lock released that was never taken, an index outside a list, a second owner) stops
// the process at once instead of corrupting memory later. The failed condition is written
// to standard error as quoted text with its source place, then the process aborts.
#pragma once

namespace Conduit {

[[noreturn]] void coCheckFailed(const char* condition, const char* file, int line);

}  // namespace Conduit

#define CO_CHECK(cond) \
  ((cond) ? static_cast<void>(0) : ::Conduit::coCheckFailed(#cond, __FILE__, __LINE__))
