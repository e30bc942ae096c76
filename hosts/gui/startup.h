// The checks a windowed program makes before it creates its core, so that a refused start
// never reads the configuration, opens ports or cleans folders of a running manager or
// server: the language texts, the service check and the single-instance check.
#pragma once

#include <memory>
#include <string>

#include "hosts/hosttexts.h"
#include "platform/ui/instances.h"
#include "platform/ui/ui.h"

namespace gui {

// The folder of the running program, ending with "/".
std::wstring ProgramFolder();

// The program's texts ("<program>_<LAN>.res"), read through a path object of that kind.
void LoadProgramTexts(HostTexts& texts, int pathKind, const wchar_t* pattern);

// When the service is installed: the refusal (string 61217, caption 61223) and true.
bool RefusedForService(const char* serviceName, const HostTexts& texts);

}  // namespace gui
