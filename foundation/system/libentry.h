// The library's load and unload, its self-description and the legacy 2.x library.
//
// When farmcore is loaded (a constructor of the shared object) it keeps its own module
// handle, ignores SIGPIPE (sockets report broken connections as errors instead), reads
// ComSpec for the launcher and the installation-path variables (syspath.h). When it is
// unloaded it frees the legacy library if that was loaded. Socket start-up needs nothing
// on Linux.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/core/timetext.h"

// One module (a program, library, plug-in or adapter).
struct tag_nrModuleInfo {
  uint32_t Type;  // 1 the core library, 2 a render-server program, ...
  uint32_t VersionMajor;
  uint32_t VersionMinor;
  uint32_t VersionPoint;
  uint32_t VersionBuild;
  tag_GMAC ServerHandle;  // the render server the module belongs to
  wchar_t Name[256];
  wchar_t Description[256];
  wchar_t ModulePath[256];
  wchar_t Platform[256];
};

// The module handle of farmcore: an address inside the library (gGetModuleFileName gives
// its file).
void* nrGetHInstance();
// Zero-fills info, then Type 1, version 2016.0.0 build 1727, Platform "Linux" and
// ModulePath = the full file name of the library itself (not of the program).
void nrGetModuleInfo(tag_nrModuleInfo& info);
// The value of ComSpec when the library was loaded (empty when it was not set).
const std::wstring& nrGetComSpec();

// Adds a reference to the legacy 2.x library and loads it at the first reference: the
// shared library "libfarmcore20.so" beside farmcore (the folder of nrGetHInstance's file),
// else by bare name through the usual search order. On failure logs "Error opening the 2.x
// dynamic library." at the error level, takes the reference back and returns false.
bool nrLoadApi20(void* unused);
// Drops one reference; the library stays loaded until farmcore unloads. True.
bool nrReleaseApi20();
// For tests: the legacy library's file name (default "libfarmcore20.so") and its
// reference count.
void nrSetApi20NameForTests(const wchar_t* fileName);
int nrApi20References();
bool nrApi20Loaded();
