// The language files of an installation. Each program keeps its texts for one language in
// "<root>lan/<LAN>/<name with LAN>" ("lan/DEU/server_DEU.res"). Only English ships, so a
// language chosen in a Language menu may have no files; a program then shows English rather
// than refusing to start.
#pragma once

#include <string>

class nrSystemPath;

// The installation's language code (the path object's), "ENG" when none is set.
std::wstring gLanguageCode(nrSystemPath* paths);
// "<root>lan/<code>/" followed by the pattern with its one "%s" filled with the code; the root
// is the path object's, or the folder given.
std::wstring gLanguageFile(nrSystemPath* paths, const std::wstring& code, const wchar_t* pattern);
std::wstring gLanguageFile(std::wstring root, const std::wstring& code, const wchar_t* pattern);
// Whether the installation holds that language's file for the pattern.
bool gHasLanguageFile(nrSystemPath* paths, const std::wstring& code, const wchar_t* pattern);
// The file of the installation's language, or the English one when that language has none;
// fellBackFrom (when given) receives the code that had none, empty when nothing was missing.
std::wstring gChooseLanguageFile(nrSystemPath* paths, const wchar_t* pattern, std::wstring* fellBackFrom);
