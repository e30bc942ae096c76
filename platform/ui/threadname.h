// Names the calling thread as tools show it (top -H, debuggers, sanitizer reports); the
// name is cut to the system's 15 characters.
#pragma once

namespace ui {
void NameCurrentThread(const char* name);
}
