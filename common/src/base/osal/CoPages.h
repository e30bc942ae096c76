// CoPages: hints to the kernel about memory a process is about to fill.
#pragma once

#include <cstddef>

namespace Conduit {

// Asks for transparent large pages over the whole small pages of [at, at + n): room of many
// megabytes about to be filled (a long reply, a document) then costs a page fault for each
// large page instead of one for each small page, which on some virtual machines takes tens of
// microseconds. A hint only: where the kernel does not offer large pages, or n covers less
// than one, the pages come at their first touch as before.
void CoAdviseLargePages(const void* at, size_t n);

}  // namespace Conduit
