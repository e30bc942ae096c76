// Who the process runs as, for programs that need administrator rights.
#pragma once

namespace fcplatform {

// True when the process runs with administrator rights: its effective user is root.
bool HasAdministratorRights();

}  // namespace fcplatform
