// Which processor a thread runs on, and moving a thread off one.
#pragma once

namespace fcplatform {

// The processor the calling thread runs on now; -1 when it cannot be told.
int CurrentProcessor();

// Moves the calling thread off processor cpu, when it may run on another, and then lets it
// run wherever it could before. A new thread tends to start on its maker's processor and to
// take it over there while its maker waits: a thread started to work alongside its maker
// calls this first with the maker's processor.
void LeaveProcessor(int cpu);

}  // namespace fcplatform
