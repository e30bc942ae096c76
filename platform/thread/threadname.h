// Thread names as the operating system shows them: top -H, ps -T, gdb and the sanitizers'
// reports name each thread by the name its code gave it.
//
// Linux keeps at most 15 characters of a name; a longer name is cut there. Naming the
// process's first thread would also rename the process itself (ps, pgrep, systemd), so the
// programs leave that thread with the program's name.
#pragma once

#include <string>

namespace fcplatform {

inline constexpr int kThreadNameMax = 15;

// Names the calling thread; a null or empty name changes nothing.
void SetCurrentThreadName(const char* name);
// The calling thread's name (empty when it cannot be read).
std::string CurrentThreadName();

}  // namespace fcplatform
