// The numbered texts of a host program, read from its language file
// "<root>lan/<LAN>/<pattern with LAN>" (the installation's language, English when none is
// set), in the language's code page. A language whose file is missing or unreadable falls
// back to the English file (FellBackFrom then names it). A text the file lacks, or a missing
// file, reads "????". Loaded once at start-up on one thread, read afterwards from that thread.
#pragma once

#include <cstdlib>
#include <cwchar>
#include <memory>
#include <string>

#include "foundation/core/textcodec.h"
#include "foundation/core/wformat.h"
#include "foundation/system/dynalib.h"
#include "foundation/system/files.h"
#include "foundation/system/lanfiles.h"
#include "foundation/system/resmgr.h"
#include "foundation/system/syspath.h"

class HostTexts {
 public:
  // pattern: the file name with one "%s" for the language code ("server_%s.res").
  // False when neither the language's file nor the English one could be read.
  bool Load(nrSystemPath* paths, const wchar_t* pattern) {
    strings_.reset();
    fellBackFrom_.clear();
    pattern_ = pattern != nullptr ? pattern : L"";
    if (paths == nullptr) return false;
    if (LoadFile(gChooseLanguageFile(paths, pattern, &fellBackFrom_), paths)) return true;
    // The language's file is there but cannot be read: English too.
    const std::wstring lan = LanguageOf(paths);
    if (!fellBackFrom_.empty() || lan == L"ENG" || !LoadFile(gLanguageFile(paths, L"ENG", pattern), paths)) return false;
    fellBackFrom_ = lan;
    return true;
  }
  // The language code whose file Load could not read before it took English; empty when none.
  const std::wstring& FellBackFrom() const { return fellBackFrom_; }
  // Whether the installation holds this program's file (the pattern given to Load) in that
  // language code ("DEU").
  bool HasLanguage(nrSystemPath* paths, const std::wstring& lan) const {
    return !pattern_.empty() && Available(paths, lan, pattern_.c_str());
  }
  // Whether the installation holds the file of that language ("DEU") for the pattern.
  static bool Available(nrSystemPath* paths, const std::wstring& lan, const wchar_t* pattern) {
    return gHasLanguageFile(paths, lan, pattern);
  }
  // The installation's language code, "ENG" when none is set.
  static std::wstring LanguageOf(nrSystemPath* paths) { return gLanguageCode(paths); }
  // The texts found without setting anything up (no folder made, nothing written): from the
  // root NW_ROOT_PATH names, else from the installation the path configuration names (only
  // read), else from beside libfarmcore.so. For a program that must say something before, or
  // although, the installation's folders could be set up. paths keeps the object the texts
  // refer to.
  bool LoadWithoutSetUp(nrSystemPath* paths, const wchar_t* pattern) {
    auto* imp = dynamic_cast<nrSPathImp*>(paths);
    const char* root = std::getenv("NW_ROOT_PATH");
    if (imp != nullptr && root != nullptr && *root != '\0') {
      imp->SetRootDir(fc::Utf8ToWide(root).c_str());
      return Load(imp, pattern);
    }
    if (imp != nullptr && imp->ReadConfig()) return Load(imp, pattern);
    return LoadFromLibraryFolder(pattern);
  }
  // Before anything is installed (no paths), the English texts beside libfarmcore.so, where
  // the build tree and an installation keep lan/.
  bool LoadFromLibraryFolder(const wchar_t* pattern) {
    strings_.reset();
    std::wstring library;
    if (!gGetModuleFileName(reinterpret_cast<const void*>(&nrCreateSystemPath), library)) return false;
    pattern_ = pattern != nullptr ? pattern : L"";
    return LoadFile(gLanguageFile(gFolderOf(library.c_str()), L"ENG", pattern), nullptr);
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
  bool LoadFile(const std::wstring& file, nrSystemPath* paths) {
    strings_ = std::make_unique<nrResourceMgr>(paths);
    if (!strings_->Init(file.c_str(), 0)) strings_.reset();
    return strings_ != nullptr;
  }

  std::unique_ptr<nrResourceMgr> strings_;
  std::wstring fellBackFrom_;
  std::wstring pattern_;
};
