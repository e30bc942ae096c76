// Entry points of the probe library: the system part linked whole into a shared library,
// so a test can ask what the library reports about itself from outside the program.
#include "foundation/system/libentry.h"

extern "C" void probe_module_info(tag_nrModuleInfo* info) { nrGetModuleInfo(*info); }
extern "C" void* probe_instance() { return nrGetHInstance(); }
