// The numbered texts of a host program, read from its language file
// "<root>lan/<LAN>/<pattern with LAN>" (the installation's language, English when none is
// set), in the language's code page. A text the file lacks, or a missing file, reads
// "????". Loaded once at start-up on one thread, read afterwards from that thread.
#pragma once

#include <cwchar>
#include <memory>
#include <string>

#include "foundation/core/textcodec.h"
#include "foundation/core/wformat.h"
#include "foundation/system/dynalib.h"
#include "foundation/system/files.h"
#include "foundation/system/resmgr.h"
#include "foundation/system/syspath.h"

class HostTexts {
 public:
  // pattern: the file name with one "%s" for the language code ("server_%s.res").
  // False when the file could not be read.
  bool Load(nrSystemPath* paths, const wchar_t* pattern) {
    strings_.reset();
    if (paths == nullptr) return false;
    const std::wstring lan = (paths->LanAlias() != nullptr && *paths->LanAlias() != 0) ? paths->LanAlias() : L"ENG";
    return LoadFile(paths->RootDir() != nullptr ? paths->RootDir() : L"", lan, pattern, paths);
  }
  // Before anything is installed (no paths), the English texts beside libfarmcore.so, where
  // the build tree and an installation keep lan/.
  bool LoadFromLibraryFolder(const wchar_t* pattern) {
    strings_.reset();
    std::wstring library;
    if (!gGetModuleFileName(reinterpret_cast<const void*>(&nrCreateSystemPath), library)) return false;
    return LoadFile(gFolderOf(library.c_str()), L"ENG", pattern, nullptr);
  }
  std::wstring Get(int id) const {
    if (strings_ != nullptr) {
      const wchar_t* text = strings_->GetPrivString(0, id);
      if (text != nullptr && std::wcscmp(text, L"@#$$#@") != 0) return text;
    }
    return L"????";
  }
  // The path object given to Load is no longer used (call before it is destroyed).
  void Detach() {
    if (strings_ != nullptr) strings_->SetOwner(nullptr);
  }
  std::string Utf8(int id) const { return fc::WideToUtf8(Get(id)); }

 private:
  bool LoadFile(std::wstring root, const std::wstring& lan, const wchar_t* pattern, nrSystemPath* paths) {
    if (!root.empty() && root.back() != L'/') root += L'/';
    const std::wstring file = root + L"lan/" + lan + L"/" + fc::WFormat(pattern, lan.c_str());
    strings_ = std::make_unique<nrResourceMgr>(paths);
    if (!strings_->Init(file.c_str(), 0)) strings_.reset();
    return strings_ != nullptr;
  }

  std::unique_ptr<nrResourceMgr> strings_;
};
