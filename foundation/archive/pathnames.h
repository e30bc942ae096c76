// Path texts of the archive code: names taken from archives are checked before they are
// joined to a target folder, and folders are created for extracted entries.
#pragma once

#include <string>

namespace fc::archive {

// folder + "/" (unless it ends with one) + name.
std::string JoinPath(const std::string& folder, const std::string& name);
// Whether name is a plain file name: not empty, not "." or "..", without "/", "\", ":"
// and without control characters.
bool IsPlainName(const std::string& name);
// Whether a relative name from an archive stays inside the folder it is joined to: not
// empty, no leading separator, no drive colon or other ":", no control characters, and
// no "." or ".." step (separators "/" and "\" both count). A trailing separator (a folder
// entry) is allowed.
bool IsSafeRelativePath(const std::string& name);
// The text after the last "/" or "\".
std::string LeafName(const std::string& name);
// Creates a folder and every missing parent (a trailing "/" is ignored). True when the
// folder exists afterwards.
bool MakeFolders(const std::string& folder);
// The process's current folder (UTF-8), "." when it cannot be read.
std::string CurrentFolder();
// A new, empty file beside path (its name in temp), into which an entry is written before
// it takes path's place (TakePlace): an entry whose data is cut or damaged leaves a file of
// that name as it was. Created afresh with the mode an output gets; -1 when it cannot be.
int CreateBeside(const std::string& path, std::string& temp);
// Puts temp, made by CreateBeside and closed, in path's place when the entry written into
// it is whole; true when it took the place. Otherwise temp is removed: so it is when
// something other than a plain file holds path's name (a link or a folder is neither
// written through nor replaced) or the rename fails.
bool TakePlace(const std::string& temp, const std::string& path, bool whole);

}  // namespace fc::archive
