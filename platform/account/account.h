// Who the process runs as, for programs that need administrator rights, and what it may
// write, for programs that say whom to give a folder to.
#pragma once

#include <string>

namespace fcplatform {

// True when the process runs with administrator rights: its effective user is root.
bool HasAdministratorRights();

// The name of the account the process runs as (its effective user), or "uid <n>" when that
// user has no name.
std::string ProcessAccountName();

// Whether the process may make files and folders in the folder: 0, or the errno value of the
// refusal (ENOENT: it does not exist, ENOTDIR: it is no folder, EACCES: it may not write or
// search it, EROFS: a read-only file system).
int FolderWritable(const std::string& path);

}  // namespace fcplatform
