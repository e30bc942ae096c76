#include "platform/account/account.h"

#include <unistd.h>

namespace fcplatform {

bool HasAdministratorRights() { return ::geteuid() == 0; }

}  // namespace fcplatform
