// CoUser: the user of the process.
//
// Only the user name is read (the effective user's login name; the "real" user answers the
// same, so that callers see one identity). The rest of the interface is kept for the callers
// written against it and is not supported on Linux; it is listed once, below, and each member
// there answers false (or -1, or nothing) and changes nothing. In particular getGroup()
// answers false, so the remote-call login record carries no group, and the scope guards do
// nothing.
#pragma once

#include <string>
#include <vector>

namespace Conduit {

class CoUser {
 public:
  // Supported: the process's user name (at most 128 characters), false when it cannot be
  // read; getRealUser answers the same name. getPassword answers "Unknown".
  static bool getEffectiveUser(std::string& name);
  static bool getRealUser(std::string& name);
  static bool getPassword(std::string& text);
  // Whether an id is a valid one (not -1).
  static bool isValidUserId(int id) { return id != -1; }
  static bool isValidGroupId(int id) { return id != -1; }

  // Not supported on Linux: no user or group is looked up, listed or changed. Lookups answer
  // -1 or false and store nothing; changes answer false; printUIDs prints nothing.
  static int userNameToId(std::string) { return -1; }
  static int groupNameToId(std::string) { return -1; }
  static bool getGroup(std::string&) { return false; }
  static bool getGroups(std::vector<std::string>&) { return false; }
  static bool getGroups(std::vector<std::string>&, std::string) { return false; }
  static bool getUsers(std::vector<std::string>&) { return false; }
  static bool userIdToName(int, std::string&) { return false; }
  static bool groupIdToName(int, std::string&) { return false; }
  static bool getEffectiveID(int&) { return false; }
  static bool getRealID(int&) { return false; }
  static bool getEffectiveGroupID(int&) { return false; }
  static bool getRealGroupID(int&) { return false; }
  static bool getInitialEffectiveID(int&) { return false; }
  static bool getInitialRealID(int&) { return false; }
  static bool setInitialEffectiveID(int) { return false; }
  static bool setInitialRealID(int) { return false; }
  static bool setUser(int, int) { return false; }
  static bool setUser(std::string) { return false; }
  static bool setGroup(std::string) { return false; }
  static bool beUser() { return false; }
  static bool beRoot() { return false; }
  static bool pushUser(int, int) { return false; }
  static bool pushUser(std::string) { return false; }
  static bool popUser() { return false; }
  static bool initCheck(bool) { return false; }
  static void printUIDs() {}

  // Not supported on Linux either: scope guards that would switch the user or group for
  // their lifetime. They switch nothing.
  class PushUserNameGuard {
   public:
    explicit PushUserNameGuard(std::string) {}
    void proceed(int, int) {}
  };
  class PushUserIdGuard {
   public:
    explicit PushUserIdGuard(int) {}
    PushUserIdGuard(int, int) {}
    void proceed(int, int) {}
  };
  class PushGroupIdGuard {
   public:
    explicit PushGroupIdGuard(int) {}
    PushGroupIdGuard(int, int) {}
    void proceed(int, int) {}
  };
  class BeRootGuard {
   public:
    BeRootGuard() {}
    void proceed(int, int) {}
  };
  class BeUserGuard {
   public:
    BeUserGuard() {}
    void proceed(int, int) {}
  };
};

}  // namespace Conduit
