// CoPages: hints to the kernel about memory a process is about to fill.
#pragma once

#include <cstddef>
#include <string>

namespace Conduit {

// Asks for transparent large pages over the whole small pages of [at, at + n): room of many
// megabytes about to be filled (a long reply, a document) then costs a page fault for each
// large page instead of one for each small page, which on some virtual machines takes tens of
// microseconds. A hint only: where the kernel does not offer large pages, or n covers less
// than one, the pages come at their first touch as before.
void CoAdviseLargePages(const void* at, size_t n);

// Room for long texts used one after another (a reply of tens of megabytes written, sent and
// dropped, then the next): fresh room of that size is zeroed page by page by the kernel at
// its first touch, which cost the gateway more than writing its /jobs document. The room of
// a text given back once its bytes are done with is kept (the largest given, one at a time,
// from 1 MiB to 256 MiB) and handed to the next text of up to its size. Any thread.
//
// An empty text with room for at least n bytes: the kept room when n is at least 1 MiB and
// it is large enough, otherwise new room (large pages advised).
std::string CoTakeRoom(size_t n);
// Gives back the room of a text whose bytes are done with.
void CoKeepRoom(std::string&& text);

}  // namespace Conduit
