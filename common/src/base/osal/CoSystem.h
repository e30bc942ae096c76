// CoSystem: facts about the machine and the process. The page size is asked once and then
// cached; the open-file limit is asked at each call (a process may raise it while it runs).
#pragma once

#include <cstddef>

namespace Conduit {
namespace CoSystem {

long getPageSize();

// A quarter of the process's open-file limit (its soft limit), or SIZE_MAX when there is
// none: the most descriptors one server's connections may hold, so that they never take
// those of the process's other ports, links and files.
size_t openFileQuarter();

}  // namespace CoSystem
}  // namespace Conduit
