// The display strings of the Prism job type.
//
// The texts live in the job type's own language file, "<root>/lan/<LAN>/prism_<LAN>.tres"
// (LAN = the installation's language code, "ENG" when it has none), registered once per
// process with the resource manager (foundation/system/resmgr.h) as a plug-in resource
// file. The registration's handle is process-wide; a failed registration leaves it unset
// so that a later call tries again, and a successful one is never repeated.
//
// Texts used as formats are filled through the checked formatter: a text whose
// conversions do not fit the arguments given prints as it stands, never reading an
// argument of the wrong kind.
//
// Thread safety: registration is serialised by a lock; reading texts is safe from any
// thread once the strings are loaded (the resource manager's rule).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include "foundation/core/wformat.h"

class nrSystemPath;

namespace prism_text {

// The text shown where a display string is missing (the resource manager's marker).
inline constexpr const wchar_t* kMissing = L"@#$$#@";

// The file name of the display strings below an installation root ("/" or "\" at its
// end or not) for a language code (empty: "ENG").
std::wstring FileName(const wchar_t* root, const wchar_t* language);
// Registers the display-string file of the paths' installation unless registered
// already; nothing without a resource manager or a paths object.
void Register(nrSystemPath* paths);
// The registration's handle: the resource manager's plug-in index, -1 while unset.
int32_t Handle();
// Forgets the registration (for tests that set up a resource manager of their own).
void ResetForTests();

// The text of a display string; kMissing when it is not loaded.
std::wstring Text(int32_t id);
// The text of a display string filled with arguments through the checked formatter.
std::wstring Format(int32_t id, std::initializer_list<fc::FmtArg> args);

}  // namespace prism_text
