// The small platform pieces of the Conduit base: UUIDs, the process and its user, the page
// size, signal-handler records and the broken-pipe guard, and the always-on check.
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <set>

#include "osal/CoCheck.h"
#include "osal/CoProcess.h"
#include "osal/CoSignalHandler.h"
#include "osal/CoSystem.h"
#include "osal/CoUUID.h"
#include "osal/CoUser.h"

using namespace Conduit;

namespace {

// Compares thin wrappers over system services with what the system itself reports, or with fixed
// expected answers. The tests stand alone, apart from two empty handlers used for their signatures
// and addresses, and the signal-handler state that belongs to the whole process. The guard count
// has to be back at zero when the signal table test reads it.
TEST(cobase_spine_Platform, UuidsAreNewAndValidate) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    std::string uuid, error;
    ASSERT_TRUE(CoUUID::generate(uuid, error)) << error;
    EXPECT_EQ(36u, uuid.size());
    EXPECT_TRUE(CoUUID::validate(uuid));
    EXPECT_TRUE(seen.insert(uuid).second);
  }
  // Both letter cases pass, but the hyphens are required, braces are refused and every digit must
  // be hexadecimal, so the final "g" fails.
  struct Row {
    const char* text;
    bool valid;
  } rows[] = {
      {"6B29FC40-CA47-1067-B31D-00DD010662DA", true},
      {"6b29fc40-ca47-1067-b31d-00dd010662da", true},
      {"{6b29fc40-ca47-1067-b31d-00dd010662da}", false},
      {"6b29fc40ca471067b31d00dd010662da", false},
      {"6b29fc40-ca47-1067-b31d-00dd010662dg", false},
      {"", false},
  };
  for (const Row& row : rows) EXPECT_EQ(row.valid, CoUUID::validate(row.text)) << row.text;
}

TEST(cobase_spine_Platform, ProcessIdAndName) {
  CoProcess self;
  int pid = 0;
  EXPECT_TRUE(self.getId(pid));
  EXPECT_EQ(getpid(), pid);
  std::string name;
  ASSERT_TRUE(self.getName(name));
  // The expected name is that of the running test program, so renaming the binary breaks this
  // line.
  EXPECT_EQ("cobase_test", name);
  // Starts with a different id, so the check after the assignment proves that the id was taken
  // over.
  CoProcess copy(12);
  copy = self;
  copy.getId(pid);
  EXPECT_EQ(getpid(), pid);
  // Linux does not hand out process ids this high, so no process can be found under it.
  CoProcess gone(0x7ffffff0);
  EXPECT_FALSE(gone.getName(name));
}

TEST(cobase_spine_Platform, UserNameAndTheMembersThatDoNothing) {
  std::string effective, real, password;
  ASSERT_TRUE(CoUser::getEffectiveUser(effective));
  ASSERT_TRUE(CoUser::getRealUser(real));
  EXPECT_FALSE(effective.empty());
  // Holds as long as the test program does not run under a changed effective user.
  EXPECT_EQ(effective, real);
  EXPECT_TRUE(CoUser::getPassword(password));
  EXPECT_EQ("Unknown", password);
  // A refused call must leave the caller's string as it was.
  std::string group = "kept";
  EXPECT_FALSE(CoUser::getGroup(group));
  EXPECT_EQ("kept", group);
  EXPECT_EQ(-1, CoUser::userNameToId("root"));
  EXPECT_FALSE(CoUser::isValidUserId(-1));
  EXPECT_TRUE(CoUser::isValidUserId(0));
  EXPECT_FALSE(CoUser::beRoot());
}

TEST(cobase_spine_Platform, PageSize) {
  EXPECT_EQ(sysconf(_SC_PAGESIZE), CoSystem::getPageSize());
  EXPECT_EQ(CoSystem::getPageSize(), CoSystem::getPageSize());
}

void handler4(int, int, int, int) {}
void handler1(int) {}

TEST(cobase_spine_Platform, SignalHandlerTable) {
  { CoSignalHandler outside(40, handler4); }
  // Each handler object is gone before the table is read. Signal 40 gets no entry, signal 5 keeps
  // its entry after the object's end, and a one-argument handler is not entered at all.
  EXPECT_EQ(nullptr, CoSignalHandler::tableEntry(40));
  { CoSignalHandler inside(5, handler4); }
  EXPECT_EQ(&handler4, CoSignalHandler::tableEntry(5));
  { CoSignalHandler oneArgument(6, handler1); }
  EXPECT_EQ(nullptr, CoSignalHandler::tableEntry(6));
  EXPECT_EQ(0, CoSignalHandlerSafeGuard::initialized);
  {
    CoSignalHandlerSafeGuard guard;
    EXPECT_EQ(1, CoSignalHandlerSafeGuard::initialized);
  }
  EXPECT_EQ(0, CoSignalHandlerSafeGuard::initialized);
}

TEST(cobase_spine_Platform, BrokenPipeGuardTurnsTheSignalIntoAnError) {
  CoSignalHandler_SIGPIPE guard(handler1);
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  // With no reader left, the write below has to fail.
  close(fds[0]);
  errno = 0;
  EXPECT_EQ(-1, write(fds[1], "x", 1));  // without the guard SIGPIPE would end the test
  EXPECT_EQ(EPIPE, errno);
  close(fds[1]);
}

TEST(cobase_spine_PlatformDeathTest, CheckStaysOnAndQuotesTheCondition) {
  // A variable keeps the condition a run-time one, and the message must quote its source text, not
  // its value.
  int two = 2;
  EXPECT_DEATH(CO_CHECK(two == 3), "Assertion \"two == 3\" failed");
}

}  // namespace
