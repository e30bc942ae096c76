// Loading of shared libraries (g_DynaLib) and the file a loaded module comes from.
//
// Open loads a library for execution with dlopen. Only libraries built for this process's
// own architecture and word size are loaded: the ELF header is checked first, and a file
// that is not such a library is refused without a message, as is a missing file. The
// process's current directory is not changed for the load (that would race with every
// other thread); a library finds the libraries it depends on through its own run path
// ($ORIGIN) or the usual search order.
//
// OpenAsRes maps a file read-only for its data only (a language resource file); no code
// of it runs. Handle() is then the start of the mapped bytes and ResourceSize() their
// length; Symbol() finds nothing in such a module.
//
// Thread safety: one object is used by one thread at a time; loads on different objects
// may run at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class g_DynaLib {
 public:
  g_DynaLib() = default;
  ~g_DynaLib();  // frees the module when one is loaded
  g_DynaLib(const g_DynaLib&) = delete;
  g_DynaLib& operator=(const g_DynaLib&) = delete;

  // Loads a library for execution; on a load failure logs "Unable to open %s: %s." at the
  // error level. A module already held is freed first.
  bool Open(const wchar_t* path);
  // Maps a file for its data only; logs "Unable to open %s: %s." when it cannot.
  bool OpenAsRes(const wchar_t* path);
  // The address of an exported symbol; null when absent or for a data-only module.
  void* Symbol(const char* name) const;
  void* Handle() const { return handle_ ? handle_ : map_; }
  size_t ResourceSize() const { return mapSize_; }
  void Close();

 private:
  void* handle_ = nullptr;  // dlopen handle
  void* map_ = nullptr;     // data-only mapping
  size_t mapSize_ = 0;
};

// The full file name of the loaded module that holds address (a function or object of
// it), its folder without links, "." or ".."; false when the address belongs to no module.
// The text is written with "/".
bool gGetModuleFileName(const void* address, std::wstring& out);
// The full file name of the running program (links resolved); false when it cannot be read.
bool gGetProgramFileName(std::wstring& out);
