// CoUser: the user of the process.
//
// Only the user name is read (the effective user's login name; the "real" user answers the
// same, so that callers see one identity). Changing users and groups, listing them and
// mapping names to ids are not done by this library: those members answer false (or -1)
// and change nothing, and getGroup() answers false, so the remote-call login record
// carries no group. The scope guards do nothing.
#pragma once

#include <string>
#include <vector>

namespace Conduit {

class CoUser {
 public:
  static bool getEffectiveUser(std::string& name);
  static bool getRealUser(std::string& name);
  static bool getPassword(std::string& text);

  static bool isValidUserId(int id) { return id != -1; }
  static bool isValidGroupId(int id) { return id != -1; }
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

  class PushUserNameGuard {
   public:
    explicit PushUserNameGuard(std::string) {}
    ~PushUserNameGuard() {}
    void proceed(int, int) {}
  };
  class PushUserIdGuard {
   public:
    explicit PushUserIdGuard(int) {}
    PushUserIdGuard(int, int) {}
    ~PushUserIdGuard() {}
    void proceed(int, int) {}
  };
  class PushGroupIdGuard {
   public:
    explicit PushGroupIdGuard(int) {}
    PushGroupIdGuard(int, int) {}
    ~PushGroupIdGuard() {}
    void proceed(int, int) {}
  };
  class BeRootGuard {
   public:
    BeRootGuard() {}
    ~BeRootGuard() {}
    void proceed(int, int) {}
  };
  class BeUserGuard {
   public:
    BeUserGuard() {}
    ~BeUserGuard() {}
    void proceed(int, int) {}
  };

 private:
  static bool setGroup(int, int) { return false; }
};

}  // namespace Conduit
