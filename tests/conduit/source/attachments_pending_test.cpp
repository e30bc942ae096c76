// A job made while the manager's loop is still in its start pause: the manager answers for the
// job only once its loop has listed it, and tasksubmit pushes the archive right after that,
// before it sets the job waiting, so the push must find the job there.
#include <gtest/gtest.h>

#include "tests/conduit/source/attachment_rig.h"

namespace {
using namespace attachment_test;

ManagerCore* makeCore() {
  auto* core = new ManagerCore;
  core->startDelayMs = 3000;  // the first job is made while the loop waits
  return core;
}
const auto* const registered = ::testing::AddGlobalTestEnvironment(makeCore());

}  // namespace

TEST(GatewayPendingAttachments, ANewJobMadeDuringTheStartPauseIsAnsweredOnceListedAndTakesItsArchive) {
  AttachmentGateway g("[Security]\nQuillstoneAdministrators=somebody-else\n");
  for (int i = 0; i < 3; ++i) {
    const std::string id = createJob(g, ("queued" + std::to_string(i)).c_str());
    EXPECT_EQ("ok", g.push(id, "archive " + std::to_string(i)));
    EXPECT_EQ("archive " + std::to_string(i), g.pull(id));
    EXPECT_EQ("Permission denied", g.push(id, "x", "127.0.0.2"));
  }
}
