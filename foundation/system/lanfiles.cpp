// The language files of an installation (see lanfiles.h).
#include "foundation/system/lanfiles.h"

#include "foundation/core/wformat.h"
#include "foundation/system/files.h"
#include "foundation/system/syspath.h"

std::wstring gLanguageCode(nrSystemPath* paths) {
  // A null path object, a null alias and an empty alias all count as no language set.
  const wchar_t* alias = paths != nullptr ? paths->LanAlias() : nullptr;
  return alias != nullptr && alias[0] != L'\0' ? alias : L"ENG";
}

std::wstring gLanguageFile(std::wstring root, const std::wstring& code, const wchar_t* pattern) {
  // An empty root stays empty, so the result is the relative "lan/..." and not "/lan/...". Root
  // "/opt/farm", code "DEU" and pattern "server_%s.res" give "/opt/farm/lan/DEU/server_DEU.res".
  if (!root.empty() && root.back() != L'/') root += L'/';
  return root + L"lan/" + code + L"/" + fc::WFormat(pattern, code.c_str());
}

std::wstring gLanguageFile(nrSystemPath* paths, const std::wstring& code, const wchar_t* pattern) {
  return gLanguageFile(std::wstring(paths != nullptr && paths->RootDir() != nullptr ? paths->RootDir() : L""), code, pattern);
}

bool gHasLanguageFile(nrSystemPath* paths, const std::wstring& code, const wchar_t* pattern) {
  return paths != nullptr && gIsFile(gLanguageFile(paths, code, pattern).c_str());
}

std::wstring gChooseLanguageFile(nrSystemPath* paths, const wchar_t* pattern, std::wstring* fellBackFrom) {
  if (fellBackFrom != nullptr) fellBackFrom->clear();
  const std::wstring code = gLanguageCode(paths);
  // English is returned without looking for its file, since there is nothing further to fall back
  // to. The caller must still handle a failed open.
  if (code == L"ENG" || gHasLanguageFile(paths, code, pattern)) return gLanguageFile(paths, code, pattern);
  if (fellBackFrom != nullptr) *fellBackFrom = code;
  return gLanguageFile(paths, L"ENG", pattern);
}
