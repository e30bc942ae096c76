// The account a service runs under: never root by default. The render server runs every
// submitted command with its service's rights, so `-i` installs the services under an
// unprivileged account and gives it the folders the service writes.
//
// A missing account is created only when it is the product's own default account, as a system
// account (its own group, no login shell) with the given home folder, through `useradd` run
// from an argument vector; an account named on the command line must exist.
//
// Thread safety: the functions keep no state.
#pragma once

#include <string>

namespace fcplatform {

// The account the services run under when `-i` names none.
constexpr const char* kDefaultServiceAccount = "quillstone";

// Whether the text can be an account name in a unit file and for useradd: 1 to 32 of
// a-z, A-Z, 0-9, "_", "-", "." not starting with "-" or ".".
bool ValidAccountName(const std::string& name);

// Makes sure the account exists: 0 when it does (or was created), else the errno value of
// the failure (ENOENT for a missing account that is not to be created, EINVAL for a name
// that cannot be one).
int EnsureServiceAccount(const std::string& name, bool createWhenMissing, const std::string& home);

// Gives the folder and everything below it (links not followed) to the account and its
// primary group. 0, or the errno value of the first failure.
int GiveTreeToAccount(const std::string& folder, const std::string& name);

// Whether the account, with its own groups, may reach the path for `mode` (R_OK, W_OK, X_OK
// as for access(2), every folder on the way searched): 0, or the errno value of the refusal
// (EACCES, ENOENT, ...). It is asked in a child process that takes the account's ids, so
// only root can ask: for any other caller, for an account of uid 0 and where the ids cannot be
// taken, the answer is 0. An account that does not exist yet is asked as the system account
// EnsureServiceAccount would create: ids that no account or group holds, in no other group.
int AccountCanReach(const std::string& name, const std::string& path, int mode);

}  // namespace fcplatform
