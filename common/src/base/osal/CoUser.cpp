// CoUser: the process's user name from the password database, and the fixed password text.
#include "osal/CoUser.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace Conduit {

namespace {

// Looks up the login name of the effective user for both getEffectiveUser and getRealUser, cuts it
// to this length, and answers getPassword with a fixed text.
constexpr size_t MAX_USER_NAME = 128;

bool userName(std::string& name) {
  long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf answers -1 when it sets no limit; 16384 bytes are used then.
  std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : 16384u);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_name == nullptr)
    return false;
  // Copied because pw_name points into buffer, which goes away on return.
  name.assign(found->pw_name);
  if (name.size() > MAX_USER_NAME) name.resize(MAX_USER_NAME);
  return true;
}

}  // namespace

bool CoUser::getEffectiveUser(std::string& name) { return userName(name); }

bool CoUser::getRealUser(std::string& name) { return userName(name); }

bool CoUser::getPassword(std::string& text) {
  text = "Unknown";
  return true;
}

}  // namespace Conduit
